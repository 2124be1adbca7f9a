set(LAYER_DEPS platform_runtime Boost::headers nlohmann_json::nlohmann_json PkgConfig::CURL)
