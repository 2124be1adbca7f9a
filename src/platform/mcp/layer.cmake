set(LAYER_DEPS platform_runtime platform_process platform_http Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)
