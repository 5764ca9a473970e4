// Stand-in for the root device number until root mounting exists.
constinit unsigned int ROOT_DEV = 0;
