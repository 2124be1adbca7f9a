set(LAYER_DEPS platform_runtime platform_process platform_http platform_json Boost::headers nlohmann_json::nlohmann_json spdlog::spdlog)
