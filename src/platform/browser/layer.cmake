set(LAYER_DEPS platform_process)
