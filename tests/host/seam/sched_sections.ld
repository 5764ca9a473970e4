/* Added to the default linker script: the scheduling classes weakest first,
   and the bounds of the scheduler's text. */
SECTIONS
{
    .sched_classes : {
        KEEP(*(sched_class_0))
        KEEP(*(sched_class_1))
        KEEP(*(sched_class_2))
        KEEP(*(sched_class_3))
    }
}
INSERT AFTER .rodata;
SECTIONS
{
    .sched_text : {
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
    }
}
INSERT AFTER .text;
