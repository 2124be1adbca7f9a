set(LAYER_DEPS platform_unicode nlohmann_json::nlohmann_json)
