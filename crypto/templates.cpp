// Registration behind test larvals, templates, instances and spawns, and
// the tear-down of instances along the spawn graph when an algorithm they
// use is replaced or removed.
#include "internal.h"
#include <morvu/slab.h>
#include <morvu/string.h>
#include <morvu/sprintf.h>
#include <morvu/printk.h>
#include <morvu/module.h>
#include <morvu/bug.h>

// Puts algorithms, and the instances templates build from them, on crypto_alg_list, has each new
// one tested behind a larval, and takes them off again. An instance reaches what it uses through
// spawns linked into that algorithm's users list, so walking users lists leads to what is built on
// it. List changes happen with crypto_alg_sem held for writing; removed instances gather on a
// local list that crypto_remove_final releases after the semaphore is dropped. An instance first
// calls crypto_grab_spawn per algorithm, then crypto_register_instance; its spawns then yield
// transforms.
constinit list_head crypto_template_list = LIST_HEAD_INIT(crypto_template_list);

static bool crypto_tmpl_get(crypto_template_record *tmpl) { return try_module_get(tmpl->owner); }
static void crypto_tmpl_put(crypto_template_record *tmpl) { module_put(tmpl->owner); }

// Runs before the record is listed. It also starts the reference count at 1, the count the
// unregister paths expect to find when nobody uses the algorithm any more.
int crypto_check_alg_limits(crypto_alg *alg)
{
    if (!alg->name[0] || !alg->driver_name[0])
        return -EINVAL;
    // An alignmask must be a power of two minus one: 15 & 16 is 0 and passes, 12 & 13 is 12 and is
    // refused.
    if (alg->alignmask & (alg->alignmask + 1))
        return -EINVAL;
    if (alg->alignmask > MAX_ALGAPI_ALIGNMASK)
        return -EINVAL;
    if (alg->blocksize > MAX_ALGAPI_BLOCKSIZE)
        return -EINVAL;
    // The one-block paths keep a block on the stack.
    if (!alg->kind && (alg->flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        if (alg->alignmask > MAX_CIPHER_ALIGNMASK || alg->blocksize > MAX_CIPHER_BLOCKSIZE)
            return -EINVAL;
    }
    if (alg->priority < 0)
        return -EINVAL;
    refcount_set(&alg->refcnt, 1);
    return 0;
}

static void crypto_destroy_instance_work(work_item *w)
{
    crypto_instance_record *inst = container_of(w, crypto_instance_record, free_work);
    // Read before the free, since inst is gone afterwards. The template's module is put last
    // because the free still needs the instance's code.
    crypto_template_record *tmpl = inst->tmpl;
    inst->alg.kind->free(inst);
    crypto_tmpl_put(tmpl);
}

// The last reference of a removed instance: freed in process context.
static void crypto_destroy_instance_op(crypto_alg *alg)
{
    crypto_instance_record *inst = crypto_alg_instance(alg);
    INIT_WORK(&inst->free_work, crypto_destroy_instance_work);
    queue_work(system_wq, &inst->free_work);
}

// Caller holds crypto_alg_sem for writing and has already run crypto_remove_spawns on the
// instance. The dead flag makes a second call for the same instance do nothing, which matters when
// several of its spawns died in one walk.
static void crypto_remove_instance_locked(crypto_instance_record *inst, list_head *list)
{
    crypto_template_record *tmpl = inst->tmpl;
    if (crypto_is_dead(&inst->alg))
        return;
    inst->alg.flags |= CRYPTO_ALG_DEAD;
    // An instance that never finished registering has no template and is on no list, so the flag
    // is enough. Otherwise the module reference taken here lasts until
    // crypto_destroy_instance_work has freed the instance.
    if (!tmpl || !crypto_tmpl_get(tmpl))
        return;
    list_move(&inst->alg.list, list);
    hlist_del(&inst->list);
    // Set before the caller's crypto_remove_final drops the reference, so that whichever put is
    // the last one leads to the deferred free.
    inst->alg.destroy = crypto_destroy_instance_op;
    BUG_ON(!list_empty(&inst->alg.users));
}

// Backtracking of the walk below: the spawn on top of the stack is done;
// its parent lives again if it did, and the walk goes on with the parent's
// siblings. Null when the whole graph was walked.
static list_head *crypto_more_spawns(list_head *stack, list_head *top, list_head *secondary)
{
    if (list_empty(stack))
        return nullptr;
    crypto_spawn_record *spawn = list_first_entry(stack, crypto_spawn_record, list);
    list_move(&spawn->list, secondary);
    // With the path used up, the walk returns to the direct users of the starting algorithm that
    // are still waiting on top.
    if (list_empty(stack))
        return top;
    crypto_spawn_record *parent = list_first_entry(stack, crypto_spawn_record, list);
    if (!spawn->dead)
        parent->dead = false;
    return &parent->inst->alg.users;
}

// Kills the spawns that lead from alg to instances and gathers those instances on list; nalg, if
// given, is the replacement and is spared together with what it is built on. Suppose A uses alg
// and nalg uses A: A's spawn is first marked dead, nalg's spawn is not, and backtracking clears
// the mark on A's. Both spawns then return to their users lists. Caller holds crypto_alg_sem for
// writing.
void crypto_remove_spawns(crypto_alg *alg, list_head *list, crypto_alg *nalg)
{
    // Without a replacement the flags compared below are alg's own, so the XOR is 0 and no spawn
    // is left behind.
    u32 new_type = (nalg ? nalg : alg)->flags;
    LIST_HEAD(top);
    LIST_HEAD(stack);
    LIST_HEAD(secondary);
    crypto_spawn_record *spawn, *n;

    // Spawns whose mask asks for what the replacement lacks stay.
    list_for_each_entry_safe(spawn, n, &alg->users, list) {
        if ((spawn->alg->flags ^ new_type) & spawn->mask)
            continue;
        list_move(&spawn->list, &top);
    }

    // Depth first from alg through the users lists; the stack holds the
    // path to the current spawn.
    list_head *spawns = &top;
    do {
        while (!list_empty(spawns)) {
            spawn = list_first_entry(spawns, crypto_spawn_record, list);
            crypto_instance_record *inst = spawn->inst;
            list_move(&spawn->list, &stack);
            spawn->dead = !spawn->registered || &inst->alg != nalg;
            // spawn->inst is set by crypto_register_instance, so an unregistered spawn must end
            // the path here. Its dead mark later makes that registration fail with -EAGAIN.
            if (!spawn->registered)
                break;
            BUG_ON(&inst->alg == alg);
            if (&inst->alg == nalg) // built on alg, and kept
                break;
            spawns = &inst->alg.users;
            // An instance whose registration failed never had users.
            if (!spawns->next)
                break;
        }
    } while ((spawns = crypto_more_spawns(&stack, &top, &secondary)));

    // Survivors go back to the users list they came from. Dead spawns are not relinked, which is
    // why crypto_drop_spawn must not unlink them again.
    list_for_each_entry_safe(spawn, n, &secondary, list) {
        if (!spawn->dead)
            list_move(&spawn->list, &spawn->alg->users);
        else if (spawn->registered)
            crypto_remove_instance_locked(spawn->inst, list);
    }
}

// Call without crypto_alg_sem. Each entry is unlinked before its put, because the put may be the
// last and lead to the record being freed.
void crypto_remove_final(list_head *list)
{
    crypto_alg *alg, *n;
    list_for_each_entry_safe(alg, n, list, list) {
        list_del_init(&alg->list);
        crypto_alg_ref_put(alg);
    }
}

// Caller holds crypto_alg_sem for writing and, on success, must pass the larval to
// crypto_wait_for_test_result after releasing it. On error neither the algorithm nor a larval has
// been listed.
crypto_larval_record *crypto_register_alg_locked(crypto_alg *alg)
{
    if (crypto_is_dead(alg))
        return ERR_PTR<crypto_larval_record>(-EAGAIN);
    INIT_LIST_HEAD(&alg->users);
    // Set again by crypto_alg_tested once a good result comes in.
    alg->flags &= ~CRYPTO_ALG_TESTED;

    crypto_alg *q;
    list_for_each_entry(q, &crypto_alg_list, list) {
        if (q == alg)
            return ERR_PTR<crypto_larval_record>(-EEXIST);
        if (crypto_is_moribund(q))
            continue;
        // Only the driver name counts for a larval; an algorithm under test is on the list itself
        // and gets the full comparison below. Sharing a plain name is allowed: two entries may
        // both be "aes" if their driver names differ.
        if (crypto_is_larval(q)) {
            if (!strcmp(alg->driver_name, q->driver_name))
                return ERR_PTR<crypto_larval_record>(-EEXIST);
            continue;
        }
        // Driver names are unique in the list, and no name may be another's
        // driver name.
        if (!strcmp(q->driver_name, alg->driver_name) || !strcmp(q->driver_name, alg->name) ||
            !strcmp(q->name, alg->driver_name))
            return ERR_PTR<crypto_larval_record>(-EEXIST);
    }

    crypto_larval_record *larval = crypto_larval_alloc(alg->name, alg->flags | CRYPTO_ALG_TESTED, 0);
    if (IS_ERR(larval))
        return larval;
    // The larval holds its own reference to the algorithm under test; getting none means the
    // registration is given up.
    larval->adult = crypto_mod_get(alg);
    if (!larval->adult) {
        kfree(larval);
        return ERR_PTR<crypto_larval_record>(-ENOENT);
    }
    refcount_set(&larval->alg.refcnt, 1);
    // crypto_alg_tested finds the larval by this driver name, and weighs rival larvals by the
    // priority copied next.
    memcpy(larval->alg.driver_name, alg->driver_name, CRYPTO_MAX_ALG_NAME);
    larval->alg.priority = alg->priority;
    list_add(&alg->list, &crypto_alg_list);
    list_add(&larval->alg.list, &crypto_alg_list); // in front of it
    return larval;
}

// Must run without crypto_alg_sem, since crypto_alg_tested takes it for writing. NOTIFY_STOP means
// a listener took on the test and will report through crypto_alg_tested; NOTIFY_DONE means no one
// did, and the algorithm counts as passed.
void crypto_wait_for_test_result(crypto_larval_record *larval)
{
    int ret = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
    if (ret != NOTIFY_STOP) {
        if (WARN_ON_ONCE(ret != NOTIFY_DONE))
            goto out;
        crypto_alg_tested(larval->alg.driver_name, 0); // nobody tests
    }
    if (WARN_ON(wait_for_completion_killable(&larval->completion)))
        goto out;
    blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_LOADED, larval);
out:
    crypto_larval_kill(&larval->alg);
}

// Takes the result for the driver name, marks the algorithm tested, hands it to waiting lookups
// and retires users of weaker implementations. On an error the algorithm stays untested, but the
// waiter is still woken.
void crypto_alg_tested(const char *name, int err)
{
    LIST_HEAD(list);
    crypto_larval_record *test = nullptr;
    crypto_alg *q;

    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, list) {
        if (crypto_is_moribund(q) || !crypto_is_larval(q))
            continue;
        if (!strcmp(q->driver_name, name)) {
            test = crypto_larval_of(q);
            break;
        }
    }
    if (!test) {
        up_write(&crypto_alg_sem);
        pr_err("alg: Unexpected test result for %s: %d\n", name, err);
        return;
    }

    test->alg.flags |= CRYPTO_ALG_DEAD;
    crypto_alg *alg = test->adult;
    // crypto_remove_alg leaves the list entry empty, so a good result for an algorithm
    // unregistered during its test changes nothing here.
    if (!err && !list_empty(&alg->list)) {
        alg->flags |= CRYPTO_ALG_TESTED;

        // Waiting lookups get it only if nothing better of the name is coming.
        bool best = true;
        list_for_each_entry(q, &crypto_alg_list, list) {
            if (crypto_is_moribund(q) || !crypto_is_larval(q))
                continue;
            if (!strcmp(alg->name, q->name) && q->priority > alg->priority) {
                best = false;
                break;
            }
        }

        list_for_each_entry(q, &crypto_alg_list, list) {
            if (q == alg || crypto_is_moribund(q))
                continue;
            if (crypto_is_larval(q)) {
                crypto_larval_record *larval = crypto_larval_of(q);
                if (strcmp(alg->name, q->name) && strcmp(alg->driver_name, q->name))
                    continue;
                // A larval that already has an adult is either a test larval or a lookup already
                // answered; one whose mask rules out this type keeps waiting.
                if (larval->adult || ((q->flags ^ alg->flags) & larval->mask))
                    continue;
                // The lookup receives its own reference. If a stronger candidate is still under
                // test, or no reference can be had, it is told -EAGAIN instead.
                if (best && crypto_mod_get(alg))
                    larval->adult = alg;
                else
                    larval->adult = ERR_PTR<crypto_alg>(-EAGAIN);
                continue;
            }
            if (strcmp(alg->name, q->name))
                continue;
            // A stronger rival with another driver name keeps its users. With alg at 300, one at
            // 400 is skipped, while one at 100 or 300 loses its spawns but stays registered
            // itself.
            if (strcmp(alg->driver_name, q->driver_name) && q->priority > alg->priority)
                continue;
            // Instances on a weaker implementation are rebuilt on this one.
            crypto_remove_spawns(q, &list, alg);
        }
    }
    complete_all(&test->completion);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

// Returns once the test has ended or the wait was broken off. A failed test is not returned as an
// error: the algorithm then stays listed without CRYPTO_ALG_TESTED.
int crypto_register_alg(crypto_alg *alg)
{
    // Lets a record that was unregistered earlier be registered again; crypto_register_alg_locked
    // refuses a dead one.
    alg->flags &= ~CRYPTO_ALG_DEAD;
    int err = crypto_check_alg_limits(alg);
    if (err)
        return err;
    down_write(&crypto_alg_sem);
    crypto_larval_record *larval = crypto_register_alg_locked(alg);
    up_write(&crypto_alg_sem);
    if (IS_ERR(larval))
        return (int)PTR_ERR(larval);
    crypto_wait_for_test_result(larval);
    return 0;
}

// Off the list, with everything built on it torn down into list.
static int crypto_remove_alg(crypto_alg *alg, list_head *list)
{
    // A record never registered has a zeroed list entry.
    if (!alg->list.next || list_empty(&alg->list))
        return -ENOENT;
    alg->flags |= CRYPTO_ALG_DEAD;
    list_del_init(&alg->list);
    crypto_remove_spawns(alg, list, nullptr);
    return 0;
}

void crypto_unregister_alg(crypto_alg *alg)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    int ret = crypto_remove_alg(alg, &list);
    up_write(&crypto_alg_sem);
    if (WARN(ret, "Algorithm %s is not registered", alg->driver_name))
        return;
    // Still referenced: not destroyed, but what was built on it goes.
    if (!WARN_ON(refcount_read(&alg->refcnt) != 1) && alg->destroy)
        alg->destroy(alg);
    crypto_remove_final(&list);
}

int crypto_register_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++) {
        int ret = crypto_register_alg(&algs[i]);
        if (ret) {
            // Undoes only what succeeded: if algs[2] fails, algs[1] and then algs[0] are
            // unregistered, and algs[2] is left alone.
            while (--i >= 0)
                crypto_unregister_alg(&algs[i]);
            return ret;
        }
    }
    return 0;
}

void crypto_unregister_algs(crypto_alg *algs, int count)
{
    for (int i = 0; i < count; i++)
        crypto_unregister_alg(&algs[i]);
}

// Only the same record twice is refused; names are not compared. New templates go to the head, so
// of two with one name the later is found first.
int crypto_register_template(crypto_template_record *tmpl)
{
    int err = -EEXIST;
    crypto_template_record *q;
    down_write(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (q == tmpl)
            goto out;
    }
    list_add(&tmpl->list, &crypto_template_list);
    err = 0;
out:
    up_write(&crypto_alg_sem);
    return err;
}

int crypto_register_templates(crypto_template_record *tmpls, int count)
{
    for (int i = 0; i < count; i++) {
        int err = crypto_register_template(&tmpls[i]);
        if (err) {
            while (--i >= 0)
                crypto_unregister_template(&tmpls[i]);
            return err;
        }
    }
    return 0;
}

// Works in two passes: under the semaphore every instance is taken off the algorithm list, then
// they are freed outside it. Nobody may still hold a reference to an instance by then.
void crypto_unregister_template(crypto_template_record *tmpl)
{
    LIST_HEAD(users);
    crypto_instance_record *inst;
    down_write(&crypto_alg_sem);
    BUG_ON(!tmpl->list.next || list_empty(&tmpl->list));
    list_del_init(&tmpl->list);
    // crypto_remove_alg leaves inst->list alone, so this walk can go on and the second pass can
    // still find the instances.
    hlist_for_each_entry(inst, &tmpl->instances, list) {
        int err = crypto_remove_alg(&inst->alg, &users);
        BUG_ON(err);
    }
    up_write(&crypto_alg_sem);

    hlist_node *pos = tmpl->instances.first, *next;
    INIT_HLIST_HEAD(&tmpl->instances);
    for (; pos; pos = next) {
        // The node lies inside the instance, so the successor must be read before the free.
        next = pos->next;
        inst = hlist_entry(pos, crypto_instance_record, list);
        BUG_ON(refcount_read(&inst->alg.refcnt) != 1);
        inst->alg.kind->free(inst);
    }
    crypto_remove_final(&users);
}

void crypto_unregister_templates(crypto_template_record *tmpls, int count)
{
    for (int i = count - 1; i >= 0; --i)
        crypto_unregister_template(&tmpls[i]);
}

// The template returned has its module pinned, and the caller must drop that reference. One whose
// module can't be pinned is passed over.
static crypto_template_record *crypto_template_find(const char *name)
{
    crypto_template_record *q, *found = nullptr;
    down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_template_list, list) {
        if (strcmp(q->name, name))
            continue;
        if (!crypto_tmpl_get(q))
            continue;
        found = q;
        break;
    }
    up_read(&crypto_alg_sem);
    return found;
}

crypto_template_record *crypto_lookup_template(const char *name)
{
    crypto_template_record *tmpl = crypto_template_find(name);
    if (!tmpl) {
        // For "gcm" this asks for "crypto-gcm". The semaphore is not held here, because a module
        // being loaded needs it for writing to register its template.
        request_module("crypto-%s", name);
        tmpl = crypto_template_find(name);
    }
    return tmpl;
}

// Turns the references taken by crypto_grab_spawn into plain users links and lists the instance.
// If it fails part way, the spawns already marked registered have given up their reference, and
// crypto_drop_spawn uses that mark to avoid a second put.
int crypto_register_instance(crypto_template_record *tmpl, crypto_instance_record *inst)
{
    int err = crypto_check_alg_limits(&inst->alg);
    if (err)
        return err;
    inst->alg.owner = tmpl->owner;
    inst->alg.flags |= CRYPTO_ALG_INSTANCE;

    // The result if the loop below meets a dead spawn and leaves early.
    crypto_larval_record *larval = ERR_PTR<crypto_larval_record>(-EAGAIN);
    down_write(&crypto_alg_sem);
    for (crypto_spawn_record *spawn = inst->spawns; spawn;) {
        if (spawn->dead) // an algorithm it needs went away meanwhile
            goto unlock;
        crypto_spawn_record *next = spawn->next;
        spawn->inst = inst;
        spawn->registered = true;
        // From now on the users list keeps the algorithm.
        crypto_mod_put(spawn->alg);
        spawn = next;
    }
    larval = crypto_register_alg_locked(&inst->alg);
    if (IS_ERR(larval))
        goto unlock;
    hlist_add_head(&inst->list, &tmpl->instances);
    // Set only on success; crypto_remove_instance_locked takes a null template as a sign that the
    // instance was never listed.
    inst->tmpl = tmpl;
unlock:
    up_write(&crypto_alg_sem);
    if (IS_ERR(larval))
        return (int)PTR_ERR(larval);
    crypto_wait_for_test_result(larval);
    return 0;
}

void crypto_unregister_instance(crypto_instance_record *inst)
{
    LIST_HEAD(list);
    down_write(&crypto_alg_sem);
    // Must come first: crypto_remove_instance_locked insists that the instance has no users left.
    crypto_remove_spawns(&inst->alg, &list, nullptr);
    crypto_remove_instance_locked(inst, &list);
    up_write(&crypto_alg_sem);
    crypto_remove_final(&list);
}

// Wrapping aes, driver aes-generic, in ctr gives "ctr(aes)" and "ctr(aes-generic)". snprintf
// returns the length it wanted, so a cut-off name shows as a result of at least the buffer size.
int crypto_inst_setname(crypto_instance_record *inst, const char *name, crypto_alg *alg)
{
    if (snprintf(inst->alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->name) >= (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    if (snprintf(inst->alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->driver_name) >=
        (int)CRYPTO_MAX_ALG_NAME)
        return -ENAMETOOLONG;
    return 0;
}

// spawn->frontend must be set beforehand. On success the spawn keeps the reference from the lookup
// until the instance is registered or the spawn is dropped.
int crypto_grab_spawn(crypto_spawn_record *spawn, crypto_instance_record *inst, const char *name, u32 type, u32 mask)
{
    if (WARN_ON_ONCE(!inst))
        return -EINVAL;
    // Lets a caller pass the result of crypto_attr_alg_name straight in, errors included.
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    crypto_alg *alg = crypto_find_alg(name, spawn->frontend, type, mask);
    if (IS_ERR(alg))
        return (int)PTR_ERR(alg);

    int err = -EAGAIN;
    down_write(&crypto_alg_sem);
    // The lookup ran without the semaphore, so the algorithm may have been removed since; linking
    // to it now would miss the walk that kills its spawns.
    if (!crypto_is_moribund(alg)) {
        list_add(&spawn->list, &alg->users);
        spawn->alg = alg;
        spawn->mask = mask;
        spawn->next = inst->spawns;
        inst->spawns = spawn;
        inst->alg.flags |= alg->flags & CRYPTO_ALG_INHERITED_FLAGS;
        err = 0;
    }
    up_write(&crypto_alg_sem);
    if (err)
        crypto_mod_put(alg);
    return err;
}

void crypto_drop_spawn(crypto_spawn_record *spawn)
{
    // A spawn that was never grabbed has no algorithm, so clean-up code can drop it without
    // checking.
    if (!spawn->alg)
        return;
    down_write(&crypto_alg_sem);
    if (!spawn->dead) // a dead one is already off the users list
        list_del(&spawn->list);
    up_write(&crypto_alg_sem);
    // Registration has already put the reference of a registered spawn.
    if (!spawn->registered)
        crypto_mod_put(spawn->alg);
}

// A registered spawn holds no reference, so one is taken here under the semaphore, while the spawn
// is known to be alive. -EAGAIN means the algorithm is gone or going.
static crypto_alg *crypto_spawn_alg_get(crypto_spawn_record *spawn)
{
    crypto_alg *alg = ERR_PTR<crypto_alg>(-EAGAIN);
    crypto_alg *target = nullptr;
    down_read(&crypto_alg_sem);
    if (!spawn->dead) {
        alg = spawn->alg;
        if (!crypto_mod_get(alg)) {
            // Its module is going: make sure nobody finds it again.
            target = alg;
            // A plain reference keeps the record in existence after the semaphore is released,
            // until crypto_shoot_alg is done with it.
            crypto_alg_ref_get(target);
            alg = ERR_PTR<crypto_alg>(-EAGAIN);
        }
    }
    up_read(&crypto_alg_sem);
    if (target) {
        crypto_shoot_alg(target);
        crypto_alg_ref_put(target);
    }
    return alg;
}

// On success the transform keeps the algorithm reference; on failure it is put here. A type
// differing from the algorithm's flags in a bit of mask gives -EINVAL.
crypto_transform *crypto_spawn_tfm(crypto_spawn_record *spawn, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_spawn_alg_get(spawn);
    if (IS_ERR(alg))
        return ERR_CAST<crypto_transform>(alg);
    crypto_transform *tfm = ERR_PTR<crypto_transform>(-EINVAL);
    if (!((alg->flags ^ type) & mask))
        tfm = __crypto_alloc_tfm(alg, type, mask);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

void *crypto_spawn_tfm2(crypto_spawn_record *spawn)
{
    crypto_alg *alg = crypto_spawn_alg_get(spawn);
    if (IS_ERR(alg))
        return alg;
    void *tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
    if (IS_ERR(tfm))
        crypto_mod_put(alg);
    return tfm;
}

// The length includes a 4-byte header: 40 gives 36. Anything below 4 gives 0 instead of wrapping
// round to a huge size.
static unsigned int rta_payload(const netlink_attribute *rta) { return rta->len < 4 ? 0 : rta->len - 4u; }
static void *rta_data(netlink_attribute *rta) { return reinterpret_cast<u8 *>(rta) + 4; }

// Expects the type attribute in slot 0. The result points into the attribute itself, so it lasts
// only as long as tb does.
crypto_attr_type *crypto_get_attr_type(netlink_attribute **tb)
{
    netlink_attribute *rta = tb[0];
    if (!rta)
        return ERR_PTR<crypto_attr_type>(-ENOENT);
    if (rta_payload(rta) < sizeof(crypto_attr_type) || rta->type != CRYPTOA_TYPE)
        return ERR_PTR<crypto_attr_type>(-EINVAL);
    return static_cast<crypto_attr_type *>(rta_data(rta));
}

// Refuses a request whose type conflicts with what the template makes. mask_ret receives the
// inherited flags the caller wants clear, for use in the lookup of inner algorithms. For an
// inherited flag 0x80, type 0 with mask 0x80 yields 0x80, while type 0x80 with the same mask
// yields 0.
int crypto_check_attr_type(netlink_attribute **tb, u32 type, u32 *mask_ret)
{
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (int)PTR_ERR(algt);
    if ((algt->type ^ type) & algt->mask)
        return -EINVAL;
    *mask_ret = (algt->type ^ CRYPTO_ALG_INHERITED_FLAGS) & algt->mask & CRYPTO_ALG_INHERITED_FLAGS;
    return 0;
}

const char *crypto_attr_alg_name(netlink_attribute *rta)
{
    if (!rta)
        return ERR_PTR<const char>(-ENOENT);
    if (rta_payload(rta) < sizeof(crypto_attr_alg) || rta->type != CRYPTOA_ALG)
        return ERR_PTR<const char>(-EINVAL);
    auto *alga = static_cast<crypto_attr_alg *>(rta_data(rta));
    // Terminates the name in place, so the attribute is modified. The size check above guarantees
    // that this last byte lies inside the payload.
    alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
    return alga->name;
}

// On error *num is left untouched.
int crypto_attr_u32(netlink_attribute *rta, u32 *num)
{
    if (!rta)
        return -ENOENT;
    if (rta_payload(rta) < sizeof(crypto_attr_number) || rta->type != CRYPTOA_U32)
        return -EINVAL;
    *num = static_cast<crypto_attr_number *>(rta_data(rta))->num;
    return 0;
}

// The reference is dropped before returning, so a 1 says the algorithm was found, not that it will
// still be there for a later allocation.
int crypto_type_has_alg(const char *name, const crypto_alg_kind_record *kind, u32 type, u32 mask)
{
    crypto_alg *alg = crypto_find_alg(name, kind, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}

// For CRYPTO_MSG_ALG_LOADED the data passed to listeners is the test larval, not the algorithm;
// its adult field leads there.
int crypto_register_notifier(notifier_entry *nb) { return blocking_notifier_chain_register(&crypto_chain, nb); }

int crypto_unregister_notifier(notifier_entry *nb) { return blocking_notifier_chain_unregister(&crypto_chain, nb); }
