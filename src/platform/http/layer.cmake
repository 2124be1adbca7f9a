set(LAYER_DEPS platform_runtime platform_json Boost::headers nlohmann_json::nlohmann_json PkgConfig::CURL)
