"""The build's one-definition check on small objects: a stand-in beside its
owner fails it, the sanctioned forms pass. Needs the cross compiler only."""
import os
import subprocess
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "check-one-definition.py")
HEADER = "inline bool in_interrupt() { extern unsigned int count; return count & 0xff00; }\n"

# Test name: (sources of the objects, compiler flags, name reported or None).
CASES = {
    # The taint call of a stand-in with its own signature: both link.
    "rejects_the_same_name_with_another_signature": (
        ["void add_taint(unsigned int, bool) {}",
         "void add_taint(unsigned int, int) {}"], "-O2 -g", "add_taint"),
    # Two members of a static library: the linker takes the first it meets.
    "rejects_one_symbol_defined_by_two_objects": (
        ["void *memblock_alloc_try_nid() { return 0; }",
         "void *memblock_alloc_try_nid() { return (void *)8; }"], "-O2 -g",
        "memblock_alloc_try_nid"),
    # An out-of-line body beside the header's inline one, seen through the
    # debug information when every use was inlined...
    "rejects_an_out_of_line_body_beside_an_inlined_one": (
        [HEADER + "int probe() { return in_interrupt(); }",
         "bool in_interrupt() { return false; }"], "-O2 -g", "in_interrupt"),
    # ...and through the emitted copy when there is no debug information.
    "rejects_an_out_of_line_body_beside_an_emitted_inline_copy": (
        [HEADER + "int probe() { return in_interrupt(); }",
         "bool in_interrupt() { return false; }"], "-O0", "in_interrupt"),
    # A member function, whose inline entry names its symbol only through
    # the declaration it specifies.
    "rejects_an_out_of_line_member_beside_an_inlined_one": (
        ["struct queue { bool busy(); };\n"
         "inline bool queue::busy() { extern int depth; return depth > 1; }\n"
         "bool probe(queue *q) { return q->busy(); }",
         "struct queue { bool busy(); };\nbool queue::busy() { return false; }"], "-O2 -g", "queue::busy"),
    "allows_overloads_in_one_object": (
        ["void report(int) {}\nvoid report(int, const char *) {}",
         "void other() {}"], "-O2 -g", None),
    "allows_a_weak_default_that_a_strong_routine_replaces": (
        ['extern "C" __attribute__((weak)) unsigned long strlen(const char *) { return 0; }',
         'extern "C" unsigned long strlen(const char *s) { return *s ? 1 : 0; }'], "-O2 -g", None),
    "allows_file_local_helpers_of_one_name": (
        ["static int helper() { return 1; } int a() { return helper(); }",
         "static int helper() { return 2; } int b() { return helper(); }"], "-O0 -g", None),
    "allows_one_inline_function_used_by_many_objects": (
        [HEADER + "int probe() { return in_interrupt(); }",
         HEADER + "int probe2() { return in_interrupt(); }"], "-O0 -g", None),
}


def _run(sources, flags, want):
    tmp = tempfile.mkdtemp(prefix="morvu-onedef-")
    objs = []
    for i, src in enumerate(sources):
        path = os.path.join(tmp, "part%d.cpp" % i)
        with open(path, "w") as f:
            f.write(src + "\n")
        obj = path[:-4] + ".o"
        subprocess.run(["powerpc-linux-gnu-g++-12", "-ffreestanding", "-fno-exceptions",
                        "-fno-rtti", *flags.split(), "-c", path, "-o", obj], check=True)
        objs.append(obj)
    r = subprocess.run(["python3", CHECK, "--nm", "powerpc-linux-gnu-nm",
                        "--readelf", "powerpc-linux-gnu-readelf", *objs],
                       capture_output=True, text=True)
    out = r.stdout + r.stderr
    if want is None:
        assert r.returncode == 0, "check failed on a sanctioned form:\n" + out
    else:
        assert r.returncode == 1, "check passed (rc %d):\n%s" % (r.returncode, out)
        assert "'%s' is defined by more than one object" % want in out, out
        assert out.count("part0.o") == 1 and out.count("part1.o") == 1, out


def _case(sources, flags, want):
    return lambda: _run(sources, flags, want)


for _name, (_sources, _flags, _want) in CASES.items():
    globals()["test_" + _name] = _case(_sources, _flags, _want)
