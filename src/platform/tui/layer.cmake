set(LAYER_DEPS platform_runtime platform_unicode PkgConfig::CMARK_GFM Boost::headers Threads::Threads)
