set(LAYER_DEPS PkgConfig::PCRE2)
