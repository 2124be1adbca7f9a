set(LAYER_DEPS platform_unicode)
