set(LAYER_DEPS nlohmann_json::nlohmann_json)
