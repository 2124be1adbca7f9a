set(LAYER_DEPS Boost::headers Threads::Threads)
