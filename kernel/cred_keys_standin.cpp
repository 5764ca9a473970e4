// Stand-in for the keyrings credentials carry: none exist yet, so no set
// holds a key and there is nothing to count or re-own.
#include <morvu/cred.h>
#include <morvu/errno.h>

void key_put(key *) {}
key *key_get(key *k) { return k; }
int thread_keyring_install(credentials *) { return 0; }
void thread_keyring_set_uid(credentials *, kuid_t) {}
void thread_keyring_set_gid(credentials *, kgid_t) {}
