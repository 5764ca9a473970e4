// Stand-in for the e500 doze/nap entry until the idle loop exists.
void e500_idle_enter();
void e500_idle_enter() {}
