"""UCC Ethernet over a QUICC Engine that is plain memory: the tree places
the engine's registers and RAM in emulator memory above what the kernel is
told it has (the emulator gets 256 MiB, the tree names 128), so the engine
code and the driver probe as they would on a board; the in-kernel case
(tests/kernel/test_ucc_geth.cpp) starts the engine and plays its part
through open, transmit, receive and stop. The node is found by its device
type: the "fsl,qe" start-up at boot would wait, interrupts off, for a reset
only a real engine completes."""
import re

import qemu_harness as h

ENGINE = 0x08000000  # above the tree's 128 MiB
QE_NODES = """
/ {
	qe@%(base)x {
		#address-cells = <1>;
		#size-cells = <1>;
		device_type = "qe";
		compatible = "simple-bus";
		ranges = <0x0 0x%(base)x 0x100000>;
		reg = <0x%(base)x 0x480>;
		brg-frequency = <0>;
		bus-frequency = <396000000>;
		fsl,qe-num-snums = <28>;

		muram@10000 {
			#address-cells = <1>;
			#size-cells = <1>;
			compatible = "fsl,qe-muram", "fsl,cpm-muram";
			ranges = <0x0 0x10000 0xc000>;
			data-only@0 {
				compatible = "fsl,qe-muram-data", "fsl,cpm-muram-data";
				reg = <0x0 0xc000>;
			};
		};

		ethernet@2000 {
			device_type = "network";
			compatible = "ucc_geth";
			cell-index = <1>;
			reg = <0x2000 0x200>;
			interrupts = <44 2 0 0>;
			rx-clock-name = "clk11";
			tx-clock-name = "clk12";
			local-mac-address = [02 00 00 00 0e 01];
			fixed-link = <0 1 100 0 0>;
		};
	};
};
""" % {"base": ENGINE}


def test_ucc_over_a_memory_engine():
    args = "console=ttyS0,115200 " + h.suites_args("ucc", manual=True)
    dtb = h.build_dtb("firebox-t10", 128, args, extra=QE_NODES)
    r = h.boot(board="firebox-t10", mem_mb=256, dtb=dtb, timeout=90)
    cases = [c for c in h.ktest_results(r) if c[0].startswith("ucc.")]
    h.check(r, cases=cases)
    assert [l for l in r.lines if re.search(r"ucc_geth_driver: UCC1 at 0x *%x \(irq = \d+\)" % (ENGINE + 0x2000), l)], \
        r.tail()
    assert len(cases) == 1 and all(ok for _, ok in cases), (cases, r.tail())
    assert "ucc: 3 frames sent and confirmed, 1 received" in r.console, r.tail()
