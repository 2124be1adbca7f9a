/* The sign-in page, embedded at build time. */
#ifndef ZELPAR_LOGIN_PAGE_FILE
#error "ZELPAR_LOGIN_PAGE_FILE must name the sign-in page"
#endif
        .section .rodata.zelpar_login_page,"a",@progbits
        .globl  zelpar_login_page_html
        .hidden zelpar_login_page_html
        .type   zelpar_login_page_html, @object
zelpar_login_page_html:
        .incbin ZELPAR_LOGIN_PAGE_FILE
        .globl  zelpar_login_page_html_end
        .hidden zelpar_login_page_html_end
zelpar_login_page_html_end:
        .byte   0
        .section .note.GNU-stack,"",@progbits
