set(LAYER_DEPS platform_runtime Boost::headers Threads::Threads)
