// Stand-in for the QUICC Engine's UCC routing: without an engine there is
// no multiplexer to program.
#include <morvu/qe_ucc_standin.h>
#include <morvu/errno.h>

int ucc_set_qe_mux_mii_mng(unsigned int) { return -ENODEV; }
