set(LAYER_DEPS platform_unicode PkgConfig::GUMBO)
