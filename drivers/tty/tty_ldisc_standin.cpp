// Stand-in for the terminal layer's first console start-up step: there is
// no line discipline to register until the terminal layer exists.
void tty_ldisc_default_init();
void tty_ldisc_default_init() {}
