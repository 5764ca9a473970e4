// Stand-in for the program-load side until the load command exists: the
// last reference removes symbols and line records and frees after a grace
// period.
#include <morvu/bpf_map.h>
#include <morvu/cred.h>
#include <morvu/rcupdate.h>

static void prog_put_rcu(rcu_callback_node *head)
{
    bpf_prog_free(container_of(head, bpf_prog_auxrec, rcu)->owner);
}

void bpf_prog_put(bpf_prog *prog)
{
    if (atomic64_dec_return(&prog->aux->refcnt) != 0)
        return;
    bpf_prog_syms_del_all(prog);
    bpf_prog_linfo_free(prog);
    call_rcu(&prog->aux->rcu, prog_put_rcu);
}
