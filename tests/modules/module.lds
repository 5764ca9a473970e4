/* Relocatable link of a test module: the two trampoline tables the loader
   sizes, and each export table sorted by link name. */
SECTIONS
{
    .plt (NOLOAD) : { BYTE(0) }
    .init.plt (NOLOAD) : { BYTE(0) }
    __ksymtab 0 : { KEEP(*(SORT(___ksymtab+*))) }
    __ksymtab_gpl 0 : { KEEP(*(SORT(___ksymtab_gpl+*))) }
}
