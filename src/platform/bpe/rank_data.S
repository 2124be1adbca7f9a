/* The gzip-compressed o200k_base rank file, embedded at build time. */
#ifndef BPE_RANK_FILE
#error "BPE_RANK_FILE must name the gzip rank file"
#endif
        .section .rodata.platform_bpe_ranks,"a",@progbits
        .balign 16
        .globl  platform_bpe_o200k_base_gz
        .hidden platform_bpe_o200k_base_gz
        .type   platform_bpe_o200k_base_gz, @object
platform_bpe_o200k_base_gz:
        .incbin BPE_RANK_FILE
        .globl  platform_bpe_o200k_base_gz_end
        .hidden platform_bpe_o200k_base_gz_end
platform_bpe_o200k_base_gz_end:
        .byte   0
        .section .note.GNU-stack,"",@progbits
