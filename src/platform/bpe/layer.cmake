set(LAYER_DEPS PkgConfig::PCRE2 ZLIB::ZLIB Threads::Threads)

# The rank file is assembled into the library (.incbin), so the binary needs no data file
# at run time. ccache never caches a source using .incbin, so a changed rank file rebuilds.
set(_bpe_rank_file ${CMAKE_SOURCE_DIR}/data/o200k_base.tiktoken.gz)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/rank_data.S PROPERTIES
  COMPILE_DEFINITIONS "BPE_RANK_FILE=\"${_bpe_rank_file}\""
  OBJECT_DEPENDS ${_bpe_rank_file})
