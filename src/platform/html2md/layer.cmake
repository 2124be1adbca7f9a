set(LAYER_DEPS platform_unicode platform_runtime Boost::headers PkgConfig::GUMBO)
