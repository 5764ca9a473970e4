// Stand-in for the QUICC Engine's UCC routing until its owner exists: the
// machines here carry no QUICC Engine, so no UCC can take the lines.
#pragma once

// Routes the MII management lines to UCC ucc_num (counted from 0); 0 or a
// negative error.
int ucc_set_qe_mux_mii_mng(unsigned int ucc_num);
