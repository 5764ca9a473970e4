"""A host peer for the guest's eth0 on the patched emulator: frames go both
ways over a UDP socket back-end (`-netdev socket,udp=...`). The peer is
192.0.2.2 with its own MAC, answers ARP for that address (and those of
arp_also) and hands every
IPv4 UDP datagram addressed to it to the service on the destination port.
It is also 2001:db8::2, answers neighbour solicitations for that address
and hands IPv6 UDP datagrams to the services of services6, recording each
one's UDP length and whether its checksum held in udp6_log. Other IPv6
packets to it are put together from their fragments (frag6_log) and, if
ICMPv6, answered when echo requests and recorded (echo6_log, echo6_replies,
icmp6_log, advert6_log); send_echo6 and solicit6 ask the guest, and the
addresses of defend6 (and with defend_linklocal, the guest's own link-local
address) are claimed when the guest probes for them. Every IPv6 frame of
the guest is kept in ip6_frames, its probes from :: in dad6_log, and what
it hands us to forward in forward6_log (and to on_forward6 when set);
send_srh6, send_rpl6 and send_ptb6 send source-routed packets and packet
too big. ICMP messages to 192.0.2.2 are recorded in icmp_log and handed to
on_icmp when set.
Its MAC and addresses are constructor arguments (these are the defaults);
every frame it gets is logged in frame_log, group frames in mcast_log too. The IGMP and
MLD builders below (reports, leaves, queries, with a bad checksum or an
overrunning record on request) make the frames of a multicast host or
router; send_mcast and send_mcast6 send UDP to a group.

Services (add more as tests need them):
  UdpBulk   - a paced bulk transfer in fixed-size datagrams, each starting
              with its big-endian sequence number: it takes datagrams from
              the guest and acknowledges every window ("ack N" after N in
              order), and on "get COUNT WINDOW" sends COUNT datagrams back,
              WINDOW at a time, each window after the guest's "ack N".
  UdpLine   - keeps each datagram it gets and answers it with a line of its own.
  UdpLine6  - the same over IPv6.
  Trigger   - runs the test's action for each datagram (say, an ICMP error
              sent with send_icmp), then answers "ok".
  Dhcp      - a DHCP responder on port 67 for one client: an offer and an
              acknowledgement of one address with mask, router and lease
              time. It is registered with add_dhcp and also hears the
              broadcasts of a client that has no address yet.
"""
import socket
import struct
import threading
import time

import qemu_harness

PEER_MAC = bytes.fromhex("020000000002")
PEER_IP = bytes([192, 0, 2, 2])
GUEST_IP = bytes([192, 0, 2, 1])
PEER_IP6 = bytes.fromhex("20010db8000000000000000000000002")
GUEST_IP6 = bytes.fromhex("20010db8000000000000000000000001")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_checksum_holds(src, dst, udp):
    """A UDP datagram's checksum over its pseudo-header: 0 means none."""
    if struct.unpack(">H", udp[6:8])[0] == 0:
        return True
    return csum(src + dst + struct.pack(">BBH", 0, 17, len(udp)) + udp) == 0


def udp6_checksum_holds(src, dst, udp):
    """Over IPv6 a UDP checksum is mandatory."""
    return csum(src + dst + struct.pack(">IxxxB", len(udp), 17) + udp) == 0


def udp6_packet(src, dst, sport, dport, payload, flow=0, tclass=0, ext=b"", first=17):
    """An IPv6 datagram; ext are extension headers ahead of UDP, first the
    header number after IPv6."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = csum(src + dst + struct.pack(">IxxxB", len(udp), 17) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    word = (6 << 28) | (tclass << 20) | (flow & 0xFFFFF)
    return struct.pack(">IHBB", word, len(ext) + len(udp), first if ext else 17, 64) + src + dst + ext + udp


def pattern(seq, size):
    """Datagram seq of a bulk transfer: the number, then bytes from it."""
    return struct.pack(">I", seq) + bytes((seq * 13 + k) & 0xFF for k in range(4, size))


class Peer(threading.Thread):
    """mac, ip and ip6 are the peer's own; netdev_id names its -netdev
    (a second peer on a second eTSEC needs another)."""

    def __init__(self, mac=PEER_MAC, ip=PEER_IP, ip6=PEER_IP6, netdev_id="n0"):
        super().__init__(daemon=True)
        self.mac = mac
        self.ip = ip
        self.ip6 = ip6
        self.ll6 = link_local6(mac)
        self.netdev_id = netdev_id
        self.frame_log = []   # GuestFrame of every frame the guest sent us
        self.mcast_log = []   # those of them sent to a group
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.guest_port = qemu_harness.guest_udp_port()
        self.services = {}
        self.services6 = {}
        self.udp6_log = []  # (UDP length, checksum held) of each IPv6 datagram to us
        self.errors = []
        self.bad_checksums = 0
        self.stop = False
        self.guest_mac = None
        self.guest_ip = GUEST_IP
        self.arp_also = []  # more addresses whose ARP requests we answer
        self.icmp_log = []  # (type, code, quoted IPv4 header) of each ICMP message to us
        self.on_icmp = None  # called with each such IPv4 packet
        self.dhcp = None
        self.ip_id = 1
        self.echo6_log = []   # (id, seq, payload, traffic class) of the guest's echo requests we answered
        self.echo6_replies = []  # (id, seq, payload, traffic class, fragments) of the guest's echo replies
        self.icmp6_log = []   # (type, code, 4 bytes after the checksum, quoted packet) of ICMPv6 errors
        self.advert6_log = []  # (flags word, target, options) of the guest's neighbour advertisements
        self.frag6_log = []   # (id, payload lengths of the fragments) of each datagram we put together
        self.frag6_parts = {}
        self.solicit6_log = []  # (destination MAC, destination address) of solicitations for us
        self.defend6 = []     # addresses the guest asks for that we claim as ours
        self.defend_linklocal = False  # claim the guest's link-local address when it probes for it
        self.ip6_frames = []  # (time, destination MAC, IPv6 packet) of every IPv6 frame from the guest
        self.dad6_log = []    # (time, destination MAC, destination, target, options) of probes from ::
        self.forward6_log = []  # IPv6 packets to our MAC for another destination
        self.on_forward6 = None  # called with each such packet
        self.echo6_reply_info = {}  # id -> (source, flow label) of the guest's echo replies
        self.lock = threading.Lock()

    def netdev_args(self, device="eTSEC"):
        return ["-netdev", "socket,id=%s,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d"
                % (self.netdev_id, self.port, self.guest_port),
                "-device", "%s,netdev=%s" % (device, self.netdev_id)]

    def add(self, port, service):
        service.peer = self
        self.services[port] = service
        return service

    def send_frame(self, frame):
        self.sock.sendto(frame.ljust(60, b"\0"), ("127.0.0.1", self.guest_port))

    def send_udp(self, sport, dport, payload, dst=None, mac=None):
        """dst and mac default to the guest's last address and its MAC."""
        dst = dst or self.guest_ip
        with self.lock:
            ident = self.ip_id
            self.ip_id = (self.ip_id + 1) & 0xFFFF
        udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
        c = csum(self.ip + dst + struct.pack(">BBH", 0, 17, len(udp)) + udp) or 0xFFFF
        udp = udp[:6] + struct.pack(">H", c) + udp[8:]
        iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), ident, 0, 64, 17, 0, self.ip, dst)
        iph = iph[:10] + struct.pack(">H", csum(iph)) + iph[12:]
        self.send_frame((mac or self.guest_mac) + self.mac + b"\x08\x00" + iph + udp)

    def send_icmp(self, kind, code, rest, quoted, src=None):
        """An ICMP message from us (or src) to the guest: rest is the 4
        bytes after the checksum, quoted the datagram part it reports."""
        src = src or self.ip
        body = struct.pack(">BBH", kind, code, 0) + rest + quoted
        body = body[:2] + struct.pack(">H", csum(body)) + body[4:]
        with self.lock:
            ident = self.ip_id
            self.ip_id = (self.ip_id + 1) & 0xFFFF
        iph = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(body), ident, 0, 64, 1, 0, src, self.guest_ip)
        iph = iph[:10] + struct.pack(">H", csum(iph)) + iph[12:]
        self.send_frame(self.guest_mac + self.mac + b"\x08\x00" + iph + body)

    def add_dhcp(self, service):
        service.peer = self
        self.dhcp = service
        return service

    def add6(self, port, service):
        service.peer = self
        self.services6[port] = service
        return service

    def send_ip6(self, packet):
        self.send_frame(self.guest_mac + self.mac + b"\x86\xdd" + packet)

    def neighbour_advert(self, d):
        # Solicited and override, with our link-layer address.
        body = struct.pack(">BBHI", 136, 0, 0, 0x60000000) + self.ip6 + b"\x02\x01" + self.mac
        src = d[22:38]
        c = csum(self.ip6 + src + struct.pack(">IxxxB", len(body), 58) + body)
        body = body[:2] + struct.pack(">H", c) + body[4:]
        hdr = struct.pack(">IHBB", 6 << 28, len(body), 58, 255) + self.ip6 + src
        self.send_frame(d[6:12] + self.mac + b"\x86\xdd" + hdr + body)

    def frame6(self, d):
        ip = d[14:]
        if len(ip) < 48:
            return
        plen = struct.unpack(">H", ip[4:6])[0]
        nh = ip[6]
        now = time.monotonic()
        self.ip6_frames.append((now, d[:6], ip[:40 + plen]))
        if nh == 58 and ip[40] == 135 and ip[8:24] == bytes(16):
            # Duplicate-address detection: a probe from the unspecified address.
            target = ip[48:64]
            self.dad6_log.append((now, d[:6], ip[24:40], target, ip[64:40 + plen]))
            if target in self.defend6 or (self.defend_linklocal and target[:8] == bytes.fromhex("fe80" + "00" * 6)):
                self.defend_address6(target)
            return
        if d[:6] == self.mac and ip[24:40] != self.ip6 and ip[24] != 0xFF:
            self.forward6_log.append(ip[:40 + plen])
            if self.on_forward6:
                self.on_forward6(ip[:40 + plen])
            return
        if nh == 58 and ip[40] == 135 and ip[48:64] == self.ip6:
            self.guest_mac = d[6:12]
            self.solicit6_log.append((d[:6], ip[24:40]))
            self.neighbour_advert(d)
            return
        if nh == 58 and ip[40] == 135 and ip[48:64] in self.defend6:
            self.defend_address6(ip[48:64])
            return
        if nh != 17 and ip[24:40] == self.ip6:
            self.ip6_to_us(ip[:40 + plen])
            return
        if nh != 17 or ip[24:40] != self.ip6:
            return
        udp = ip[40:40 + plen]
        ulen = struct.unpack(">H", udp[4:6])[0]
        ok = udp6_checksum_holds(ip[8:24], ip[24:40], udp)
        self.udp6_log.append((ulen, ok))
        if ulen != len(udp) or not ok:
            self.bad_checksums += 0 if ok else 1
            return
        self.guest_mac = d[6:12]
        sport, dport = struct.unpack(">HH", udp[:4])
        service = self.services6.get(dport)
        if service:
            service.datagram(sport, dport, udp[8:])

    def run(self):
        while not self.stop:
            try:
                d = self.sock.recv(4096)
            except socket.timeout:
                for s in list(self.services.values()):
                    s.idle()
                continue
            except OSError as e:
                self.errors.append(repr(e))
                return
            try:
                self.frame(d)
            except Exception as e:  # a fault here must show in the test
                self.errors.append(repr(e))

    def frame(self, d):
        self.log_frame(d)
        if len(d) < 42:
            return
        kind = struct.unpack(">H", d[12:14])[0]
        if kind == 0x86DD:
            self.frame6(d)
            return
        if kind == 0x0806 and struct.unpack(">H", d[20:22])[0] == 1 and \
                (d[38:42] == self.ip or d[38:42] in self.arp_also):
            self.guest_mac = d[6:12]
            self.send_frame(d[6:12] + self.mac + b"\x08\x06" + d[14:20] + b"\x00\x02" + self.mac + d[38:42] +
                            d[22:28] + d[28:32])
            return
        if kind == 0x0800 and d[23] == 1 and d[30:34] == self.ip:
            ihl = (d[14] & 0xF) * 4
            self.icmp_log.append((d[14 + ihl], d[15 + ihl], d[14 + ihl + 8:14 + ihl + 28]))
            self.guest_mac = d[6:12]
            if self.on_icmp:
                self.on_icmp(d[14:14 + struct.unpack(">H", d[16:18])[0]])
            return
        if kind != 0x0800 or d[23] != 17:
            return
        ihl = (d[14] & 0xF) * 4
        if self.dhcp and d[30:34] in (self.ip, b"\xff" * 4) and d[14 + ihl + 2:14 + ihl + 4] == b"\x00\x43":
            udp = d[14 + ihl:14 + struct.unpack(">H", d[16:18])[0]]
            if udp_checksum_holds(d[26:30], d[30:34], udp):
                self.dhcp.request(d[6:12], udp[8:])
            else:
                self.bad_checksums += 1
            return
        if d[30:34] != self.ip:
            return
        total = struct.unpack(">H", d[16:18])[0]
        ip = d[14:14 + total]
        udp = ip[ihl:]
        if len(udp) < 8 or struct.unpack(">H", udp[4:6])[0] != len(udp):
            self.errors.append("a UDP length that does not match the IP payload")
            return
        if not udp_checksum_holds(ip[12:16], ip[16:20], udp):
            self.bad_checksums += 1
            return
        self.guest_mac = d[6:12]
        self.guest_ip = ip[12:16]
        sport, dport = struct.unpack(">HH", udp[:4])
        service = self.services.get(dport)
        if service:
            service.datagram(sport, dport, udp[8:])


class UdpLine:
    def __init__(self, reply=b"a line from the peer\n"):
        self.reply = reply
        self.got = []   # (guest port, payload)

    def datagram(self, sport, dport, payload):
        self.got.append((sport, payload))
        self.peer.send_udp(dport, sport, self.reply)

    def idle(self):
        pass


class Trigger:
    """Runs action() for each datagram, after answering "ok": the guest asks
    for what the test wants sent at that point."""

    def __init__(self, action):
        self.action = action
        self.count = 0

    def datagram(self, sport, dport, payload):
        self.count += 1
        self.action(payload)
        self.peer.send_udp(dport, sport, b"ok\n")

    def idle(self):
        pass


DHCP_MAGIC = b"\x63\x82\x53\x63"


class Dhcp:
    """Offers `address` to whoever asks; "log" keeps (message type, client
    MAC) of each request and each answer as ("offer"|"ack", MAC)."""

    def __init__(self, address=bytes([192, 0, 2, 50]), prefix=24, router=PEER_IP, lease=3600):
        self.address = address
        self.mask = struct.pack(">I", (0xFFFFFFFF << (32 - prefix)) & 0xFFFFFFFF)
        self.router = router
        self.lease = lease
        self.log = []

    @staticmethod
    def options(body):
        """The options of a BOOTP body: code -> value; None when malformed."""
        if len(body) < 240 or body[236:240] != DHCP_MAGIC:
            return None
        opts, i = {}, 240
        while i < len(body) and body[i] != 255:
            if body[i] == 0:
                i += 1
                continue
            if i + 1 >= len(body) or i + 2 + body[i + 1] > len(body):
                return None
            opts[body[i]] = body[i + 2:i + 2 + body[i + 1]]
            i += 2 + body[i + 1]
        return opts

    def request(self, mac, body):
        opts = self.options(body)
        if body[:1] != b"\x01" or opts is None or len(opts.get(53, b"")) != 1:
            self.peer.errors.append("a malformed DHCP request")
            return
        kind = opts[53][0]
        self.log.append((kind, mac))
        if kind == 1:
            self.answer(body, mac, 2, "offer")
        elif kind == 3:
            asked = opts.get(50, body[12:16])
            if asked == self.address and opts.get(54, PEER_IP) == PEER_IP:
                self.answer(body, mac, 5, "ack")
            else:
                self.answer(body, mac, 6, "nak")

    def answer(self, req, mac, kind, name):
        opts = bytes([53, 1, kind, 54, 4]) + PEER_IP
        if kind != 6:
            opts += bytes([51, 4]) + struct.pack(">I", self.lease) + bytes([1, 4]) + self.mask
            opts += bytes([3, 4]) + self.router
        # op, htype, hlen, hops, then the client's xid and flags, yiaddr, our
        # address as the server, its giaddr and chaddr.
        body = b"\x02\x01\x06\x00" + req[4:8] + b"\x00\x00" + req[10:12] + b"\0" * 4
        body += (self.address if kind != 6 else b"\0" * 4) + PEER_IP + req[24:28] + req[28:44]
        body += b"\0" * 192 + DHCP_MAGIC + opts + b"\xff"
        body = body.ljust(300, b"\0")
        broadcast = kind == 6 or (req[10] & 0x80)
        dst = b"\xff" * 4 if broadcast else self.address
        self.log.append((name, mac))
        self.peer.send_udp(67, 68, body, dst=dst, mac=b"\xff" * 6 if broadcast else mac)

    def idle(self):
        pass


class UdpBulk:
    def __init__(self, size=1000):
        self.size = size
        self.received = []      # sequence numbers from the guest, in arrival order
        self.corrupt = 0
        self.upload = (0, 32)   # (count, window) announced by "put COUNT WINDOW"
        self.sent = 0
        self.acks = []          # the guest's acknowledgements of our windows
        self.sending = None     # [guest port, count, window, next to send]

    def datagram(self, sport, dport, payload):
        if payload[:4] in (b"get ", b"ack ", b"put "):
            words = payload.split(b"\0")[0].decode("ascii", "replace").split()
            if words[0] == "put" and len(words) == 3:
                self.upload = (int(words[1]), int(words[2]))
                self.received = []
                self.peer.send_udp(dport, sport, b"ack 0")
            elif words[0] == "get" and len(words) == 3:
                self.sending = [sport, int(words[1]), int(words[2]), 0]
                self.window(dport)
            elif words[0] == "ack" and len(words) == 2 and self.sending:
                n = int(words[1])
                self.acks.append(n)
                if n == self.sending[3] and n < self.sending[1]:
                    self.window(dport)
            return
        if len(payload) != self.size or payload != pattern(struct.unpack(">I", payload[:4])[0], self.size):
            self.corrupt += 1
            return
        seq = struct.unpack(">I", payload[:4])[0]
        self.received.append(seq)
        # Acknowledge a window only when everything so far came in order.
        n = len(self.received)
        count, win = self.upload
        if seq == n - 1 and (n % win == 0 or n == count):
            self.peer.send_udp(dport, sport, b"ack %d" % n)

    def window(self, sport):
        port, count, win, nxt = self.sending
        end = min(count, nxt + win)
        for seq in range(nxt, end):
            self.peer.send_udp(sport, port, pattern(seq, self.size))
            self.sent += 1
        self.sending[3] = end

    def idle(self):
        pass


def boot_script(peer, name, text, emulator, timeout=180, files=None):
    """Starts the peer, boots the user land with the shell script text as
    its init (and files, archive path -> host file, beside it), the eTSEC
    enabled and wired to the peer, and stops the peer again: the boot's
    result."""
    import os
    import tempfile
    import qemu_harness as h
    peer.start()
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, name)
        with open(script, "w") as f:
            f.write(text)
        initrd = h.userland_with(tmp, dict(files or {}, **{name: script}))
        try:
            return h.boot(bootargs="console=ttyS0,115200 ktest_skip=all rdinit=/" + name, initrd=initrd,
                          timeout=timeout, emulator=emulator, extra_dts='&etsec_bus { status = "okay"; };\n',
                          extra_args=peer.netdev_args())
        finally:
            peer.stop = True
            peer.join(10)


# The peer's IPv6 beyond UDP: ICMPv6 echo both ways, neighbour
# solicitations of its own, extension headers and fragments.

def icmp6_packet(src, dst, kind, code, body, tclass=0, ext=b"", first=58, hop=64, flow=0):
    """An ICMPv6 message in an IPv6 packet; ext are extension headers ahead
    of it, first the header number after IPv6."""
    msg = struct.pack(">BBH", kind, code, 0) + body
    c = csum(src + dst + struct.pack(">IxxxB", len(msg), 58) + msg)
    msg = msg[:2] + struct.pack(">H", c) + msg[4:]
    return struct.pack(">IHBB", (6 << 28) | (tclass << 20) | (flow & 0xFFFFF), len(ext) + len(msg),
                       first if ext else 58, hop) + src + dst + ext + msg


def fragments6(packet, size, ident):
    """packet cut into fragments carrying size bytes each (a multiple of 8)
    of everything after the IPv6 header."""
    assert size % 8 == 0
    hdr, rest = packet[:40], packet[40:]
    out = []
    for off in range(0, len(rest), size):
        chunk = rest[off:off + size]
        more = 1 if off + size < len(rest) else 0
        frag = struct.pack(">BBHI", hdr[6], 0, off | more, ident)
        out.append(hdr[:4] + struct.pack(">HBB", 8 + len(chunk), 44, hdr[7]) + hdr[8:40] + frag + chunk)
    return out


def skip_exthdrs6(ip):
    """(next header, offset) of the first header after the hop-by-hop,
    routing and destination options headers of an IPv6 packet."""
    nh, off = ip[6], 40
    while nh in (0, 43, 60) and off + 8 <= len(ip):
        nh, off = ip[off], off + 8 * (ip[off + 1] + 1)
    return nh, off


def _peer_ip6_to_us(self, ip, fragments=1):
    """An IPv6 packet to our address that is not plain UDP."""
    if ip[6] == 44:
        self.ip6_fragment(ip)
        return
    nh, off = skip_exthdrs6(ip)
    if nh != 58 or off + 4 > len(ip):
        return
    msg = ip[off:]
    if csum(ip[8:40] + struct.pack(">IxxxB", len(msg), 58) + msg) != 0:
        self.bad_checksums += 1
        return
    tclass = (struct.unpack(">I", ip[:4])[0] >> 20) & 0xFF
    kind, code = msg[0], msg[1]
    if kind == 128 and len(msg) >= 8:
        ident, seq = struct.unpack(">HH", msg[4:8])
        self.echo6_log.append((ident, seq, msg[8:], tclass))
        self.send_ip6(icmp6_packet(self.ip6, ip[8:24], 129, 0, msg[4:]))
    elif kind == 129 and len(msg) >= 8:
        ident, seq = struct.unpack(">HH", msg[4:8])
        self.echo6_replies.append((ident, seq, msg[8:], tclass, fragments))
        self.echo6_reply_info[ident] = (ip[8:24], struct.unpack(">I", ip[:4])[0] & 0xFFFFF)
    elif kind == 136 and len(msg) >= 24:
        self.advert6_log.append((struct.unpack(">I", msg[4:8])[0], msg[8:24], msg[24:]))
    elif kind < 128 and len(msg) >= 8:
        self.icmp6_log.append((kind, code, msg[4:8], msg[8:]))


def _peer_ip6_fragment(self, ip):
    """Keeps a fragment; a datagram whose pieces are all here goes on as one
    packet (its unfragmentable part is the IPv6 header alone)."""
    if len(ip) < 48:
        return
    nh, _, offword, ident = struct.unpack(">BBHI", ip[40:48])
    key = (ip[8:24], ident)
    parts = self.frag6_parts.setdefault(key, [])
    parts.append((offword & ~7, offword & 1, nh, ip[48:]))
    parts.sort()
    last = [p for p in parts if not p[1]]
    if not last:
        return
    have = 0
    for off, _, _, data in parts:
        if off != have:
            return
        have += len(data)
    if have != last[0][0] + len(last[0][3]):
        return
    del self.frag6_parts[key]
    self.frag6_log.append((ident, [len(p[3]) for p in parts]))
    body = b"".join(p[3] for p in parts)
    whole = ip[:4] + struct.pack(">HBB", len(body), parts[0][2], ip[7]) + ip[8:40] + body
    self.ip6_to_us(whole, fragments=len(parts))


def _peer_send_echo6(self, ident, seq, payload, tclass=0, ext=b"", first=58, fragment=0, dst=GUEST_IP6, flow=0):
    """An echo request to the guest, cut into fragments of fragment bytes
    when that is not 0."""
    packet = icmp6_packet(self.ip6, dst, 128, 0, struct.pack(">HH", ident, seq) + payload, tclass, ext, first,
                          flow=flow)
    if not fragment:
        self.send_ip6(packet)
        return
    with self.lock:
        fid = self.ip_id
        self.ip_id = (self.ip_id + 1) & 0xFFFF
    for f in fragments6(packet, fragment, 0x6000 + fid):
        self.send_ip6(f)


def _peer_solicit6(self, target=GUEST_IP6):
    """A neighbour solicitation for target to its solicited-node group,
    with our link-layer address."""
    group = bytes.fromhex("ff0200000000000000000001ff") + target[13:16]
    body = struct.pack(">I", 0) + target + b"\x01\x01" + self.mac
    self.send_frame(b"\x33\x33" + group[12:16] + self.mac + b"\x86\xdd" +
                    icmp6_packet(self.ip6, group, 135, 0, body, hop=255))


def _peer_send_udp6(self, sport, dport, payload, dst=GUEST_IP6):
    self.send_ip6(udp6_packet(self.ip6, dst, sport, dport, payload))


def _peer_defend_address6(self, target):
    """An unsolicited advertisement to all nodes that target is ours: the
    answer that fails the guest's duplicate-address detection."""
    body = struct.pack(">I", 0x20000000) + target + b"\x02\x01" + self.mac
    allnodes = bytes.fromhex("ff020000000000000000000000000001")
    self.send_frame(b"\x33\x33\x00\x00\x00\x01" + self.mac + b"\x86\xdd" +
                    icmp6_packet(self.ip6, allnodes, 136, 0, body, hop=255))


def shared_bytes(a, b):
    """Leading bytes a and b share, at most 15 (an RPL elision count)."""
    n = 0
    while n < 15 and a[n] == b[n]:
        n += 1
    return n


def rpl_header(addrs, left, daddr, nh=17):
    """An RPL source-route header (RFC 6554) over addrs, compressed against
    daddr by hand: CmprI the bytes every address but the last shares with
    daddr, CmprE those the last shares."""
    n = len(addrs) - 1
    cmpri = min([shared_bytes(a, daddr) for a in addrs[:-1]]) if n else 0
    cmpre = shared_bytes(addrs[-1], daddr)
    body = b"".join(a[cmpri:] for a in addrs[:-1]) + addrs[-1][cmpre:]
    pad = (8 - (8 + len(body)) % 8) % 8
    return struct.pack(">BBBBBBH", nh, (8 + len(body) + pad) // 8 - 1, 3, left, cmpri << 4 | cmpre, pad << 4,
                       0) + body + bytes(pad)


def rpl_decode(hdr, daddr):
    """(segments left, CmprI, CmprE, addresses) of an RPL header whose elided
    bytes come from daddr."""
    cmpri, cmpre, pad = hdr[4] >> 4, hdr[4] & 15, hdr[5] >> 4
    size = 8 * (hdr[1] + 1)
    n = (size - 8 - pad - (16 - cmpre)) // (16 - cmpri)
    addrs, off = [], 8
    for i in range(n + 1):
        e = cmpri if i < n else cmpre
        addrs.append(daddr[:e] + hdr[off:off + 16 - e])
        off += 16 - e
    return hdr[3], cmpri, cmpre, addrs


def _peer_send_routed6(self, rthdr, body, hop, dst):
    """Our IPv6 packet to dst with the routing header ahead of body."""
    packet = struct.pack(">IHBB", 6 << 28, len(rthdr) + len(body), 43, hop) + self.ip6 + dst + rthdr + body
    self.send_ip6(packet)
    return packet


def _peer_send_srh6(self, segs, left, inner=None, payload=b"routed by segments", hop=64, dst=GUEST_IP6,
                    last_entry=None, hdrlen=None):
    """A Segment Routing header over segs (16-byte addresses in wire order,
    the last segment first) around a UDP datagram to the final segment's
    port 9 or, with inner, around that IPv6 packet; the packet sent."""
    if inner is not None:
        nh, body = 41, inner
    else:
        nh = 17
        udp = struct.pack(">HHHH", 9000, 9, 8 + len(payload), 0) + payload
        c = csum(self.ip6 + segs[0] + struct.pack(">IxxxB", len(udp), 17) + udp) or 0xFFFF
        body = udp[:6] + struct.pack(">H", c) + udp[8:]
    hdr = struct.pack(">BBBBBBH", nh, 2 * len(segs) if hdrlen is None else hdrlen, 4, left,
                      len(segs) - 1 if last_entry is None else last_entry, 0, 0) + b"".join(segs)
    return _peer_send_routed6(self, hdr, body, hop, dst)


def _peer_send_rpl6(self, addrs, left, payload=b"routed by RPL", hop=64, dst=GUEST_IP6, raw=None):
    """An RPL source route over addrs (compressed against dst; raw gives
    the header bytes instead) around a UDP datagram to port 9; the packet
    sent."""
    udp = struct.pack(">HHHH", 9000, 9, 8 + len(payload), 0) + payload
    c = csum(self.ip6 + addrs[-1] + struct.pack(">IxxxB", len(udp), 17) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    hdr = raw if raw is not None else rpl_header(addrs, left, dst)
    return _peer_send_routed6(self, hdr, udp, hop, dst)


def _peer_send_ptb6(self, mtu, quoted, dst=GUEST_IP6):
    """Packet too big from us about quoted (as much as fits 1280 bytes)."""
    self.send_ip6(icmp6_packet(self.ip6, dst, 2, 0, struct.pack(">I", mtu) + quoted[:1280 - 48]))


Peer.defend_address6 = _peer_defend_address6
Peer.send_srh6 = _peer_send_srh6
Peer.send_rpl6 = _peer_send_rpl6
Peer.send_ptb6 = _peer_send_ptb6
Peer.ip6_to_us = _peer_ip6_to_us
Peer.ip6_fragment = _peer_ip6_fragment
Peer.send_echo6 = _peer_send_echo6
Peer.solicit6 = _peer_solicit6
Peer.send_udp6 = _peer_send_udp6


class UdpLine6:
    """Keeps each IPv6 datagram it gets and answers it with a line of its
    own, or with what action(payload) returns when set."""

    def __init__(self, reply=b"a line from the peer\n", action=None):
        self.reply = reply
        self.action = action
        self.got = []   # (guest port, payload)

    def datagram(self, sport, dport, payload):
        self.got.append((sport, payload))
        reply = self.action(payload) if self.action else self.reply
        self.peer.send_udp6(dport, sport, reply)

    def idle(self):
        pass


# Multicast: link-local addresses, group MACs, IGMPv1-3 and MLDv1-2
# messages, UDP to groups and the log of group frames from the guest.

def link_local6(mac):
    """fe80:: with the modified EUI-64 of mac."""
    return bytes.fromhex("fe80000000000000") + bytes([mac[0] ^ 2]) + mac[1:3] + b"\xff\xfe" + mac[3:6]


def group_mac(group):
    """The Ethernet group address of an IPv4 or IPv6 group."""
    if len(group) == 4:
        return b"\x01\x00\x5e" + bytes([group[1] & 0x7F]) + group[2:4]
    return b"\x33\x33" + group[12:16]


def ip4(text):
    return socket.inet_aton(text)


def ip6(text):
    return socket.inet_pton(socket.AF_INET6, text)


def ipv4_packet(src, dst, proto, body, ttl=1, options=b"", tos=0, ident=0):
    """An IPv4 packet (header checksum filled) with options padded to words."""
    options += b"\0" * (-len(options) % 4)
    ihl = 5 + len(options) // 4
    iph = struct.pack(">BBHHHBBH4s4s", 0x40 | ihl, tos, 4 * ihl + len(body), ident, 0x4000, ttl, proto, 0,
                      src, dst) + options
    iph = iph[:10] + struct.pack(">H", csum(iph)) + iph[12:]
    return iph + body


ROUTER_ALERT4 = b"\x94\x04\x00\x00"


def igmp_packet(src, dst, msg, bad_checksum=False):
    """An IGMP message to dst with its checksum (spoilt on request), in an
    IPv4 packet with TTL 1, TOS 0xc0 and the router alert option."""
    msg = msg[:2] + b"\0\0" + msg[4:]
    c = csum(msg)
    if bad_checksum:
        c ^= 0x5A5A
    msg = msg[:2] + struct.pack(">H", c) + msg[4:]
    return ipv4_packet(src, dst, 2, msg, ttl=1, options=ROUTER_ALERT4, tos=0xC0)


def igmp_v1_report(src, group, **kw):
    return group, igmp_packet(src, group, struct.pack(">BBH4s", 0x12, 0, 0, group), **kw)


def igmp_v2_report(src, group, **kw):
    return group, igmp_packet(src, group, struct.pack(">BBH4s", 0x16, 0, 0, group), **kw)


def igmp_v2_leave(src, group, **kw):
    dst = ip4("224.0.0.2")
    return dst, igmp_packet(src, dst, struct.pack(">BBH4s", 0x17, 0, 0, group), **kw)


def group_record(kind, group, sources=(), aux=b""):
    """One IGMPv3 or MLDv2 group record (the group's length decides)."""
    aux += b"\0" * (-len(aux) % 4)
    return struct.pack(">BBH", kind, len(aux) // 4, len(sources)) + group + b"".join(sources) + aux


def igmp_v3_report(src, records, overrun=False, **kw):
    """records are group_record()s; with overrun the last one claims one
    source more than it carries, running past the packet's end."""
    body = b"".join(records)
    if overrun and records:
        last = records[-1]
        body = body[:-len(last)] + last[:2] + struct.pack(">H", struct.unpack(">H", last[2:4])[0] + 1) + last[4:]
    dst = ip4("224.0.0.22")
    return dst, igmp_packet(src, dst, struct.pack(">BBHHH", 0x22, 0, 0, 0, len(records)) + body, **kw)


def igmp_query(src, group=b"\0\0\0\0", code=100, version=2, dst=None, sflag=0, qrv=2, qqic=125, sources=(),
               **kw):
    """A general query (group zero) or a group(-and-source) query; version
    1 has code 0, version 3 carries the flags, QQIC and sources."""
    dst = dst or (group if group != b"\0\0\0\0" else ip4("224.0.0.1"))
    if version == 1:
        code = 0
    msg = struct.pack(">BBH4s", 0x11, code, 0, group)
    if version == 3:
        msg += struct.pack(">BBH", (sflag << 3) | qrv, qqic, len(sources)) + b"".join(sources)
    return dst, igmp_packet(src, dst, msg, **kw)


def hop_by_hop_router_alert(first=58):
    """A hop-by-hop header with the router alert option (value 0, MLD)
    and two Pad1 bytes."""
    return struct.pack(">BBBBHBB", first, 0, 5, 2, 0, 0, 0)


def mld_packet(src, dst, msg, bad_checksum=False):
    """An MLD message behind a hop-by-hop router alert, hop limit 1."""
    msg = msg[:2] + b"\0\0" + msg[4:]
    c = csum(src + dst + struct.pack(">IxxxB", len(msg), 58) + msg)
    if bad_checksum:
        c ^= 0x5A5A
    msg = msg[:2] + struct.pack(">H", c) + msg[4:]
    ext = hop_by_hop_router_alert()
    return struct.pack(">IHBB", 6 << 28, len(ext) + len(msg), 0, 1) + src + dst + ext + msg


def mld_v1_report(src, group, **kw):
    return group, mld_packet(src, group, struct.pack(">BBHHH", 131, 0, 0, 0, 0) + group, **kw)


def mld_v1_done(src, group, **kw):
    dst = ip6("ff02::2")
    return dst, mld_packet(src, dst, struct.pack(">BBHHH", 132, 0, 0, 0, 0) + group, **kw)


def mld_v2_report(src, records, overrun=False, **kw):
    body = b"".join(records)
    if overrun and records:
        last = records[-1]
        body = body[:-len(last)] + last[:2] + struct.pack(">H", struct.unpack(">H", last[2:4])[0] + 1) + last[4:]
    dst = ip6("ff02::16")
    return dst, mld_packet(src, dst, struct.pack(">BBHHH", 143, 0, 0, 0, len(records)) + body, **kw)


def mld_query(src, group=b"\0" * 16, max_resp=10000, version=1, dst=None, sflag=0, qrv=2, qqic=125, sources=(),
              **kw):
    dst = dst or (group if group != b"\0" * 16 else ip6("ff02::1"))
    msg = struct.pack(">BBHHH", 130, 0, 0, max_resp, 0) + group
    if version == 2:
        msg += struct.pack(">BBH", (sflag << 3) | qrv, qqic, len(sources)) + b"".join(sources)
    return dst, mld_packet(src, dst, msg, **kw)


def udp4_packet(src, dst, sport, dport, payload, ttl=4):
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    c = csum(src + dst + struct.pack(">BBH", 0, 17, len(udp)) + udp) or 0xFFFF
    udp = udp[:6] + struct.pack(">H", c) + udp[8:]
    return ipv4_packet(src, dst, 17, udp, ttl=ttl)


class GuestFrame:
    """A frame from the guest: addresses, the IGMP or MLD type (None
    for anything else), the UDP payload (None unless UDP), the frame's
    length without the wire's padding, the frame itself and when it came."""

    def __init__(self, d):
        self.at = time.monotonic()
        self.dst_mac, self.src_mac = d[:6], d[6:12]
        self.ip_src = self.ip_dst = None
        self.type = self.udp = None
        self.length = len(d)
        self.frame = d
        kind = struct.unpack(">H", d[12:14])[0] if len(d) >= 14 else 0
        if kind == 0x0800 and len(d) >= 34:
            ihl = (d[14] & 0xF) * 4
            total = struct.unpack(">H", d[16:18])[0]
            self.length = 14 + total
            self.ip_src, self.ip_dst = d[26:30], d[30:34]
            body = d[14 + ihl:14 + total]
            if d[23] == 2 and body:
                self.type = body[0]
            elif d[23] == 17 and len(body) >= 8:
                self.udp = body[8:]
        elif kind == 0x86DD and len(d) >= 54:
            plen = struct.unpack(">H", d[18:20])[0]
            self.length = 54 + plen
            self.ip_src, self.ip_dst = d[22:38], d[38:54]
            nh, off = skip_exthdrs6(d[14:14 + 40 + plen])
            body = d[14 + off:54 + plen]
            if nh == 58 and body and body[0] in (130, 131, 132, 143):
                self.type = body[0]
            elif nh == 17 and len(body) >= 8:
                self.udp = body[8:]

    def payload(self):
        """The IGMP or MLD message."""
        if len(self.ip_src) == 4:
            ihl = (self.frame[14] & 0xF) * 4
            return self.frame[14 + ihl:self.length]
        _, off = skip_exthdrs6(self.frame[14:self.length])
        return self.frame[14 + off:self.length]


def _peer_log_frame(self, d):
    f = GuestFrame(d)
    with self.lock:
        self.frame_log.append(f)
        if d[0] & 1 and d[:6] != b"\xff" * 6:
            self.mcast_log.append(f)


def _peer_send_packet(self, dst, packet):
    """An IPv4 or IPv6 packet to a group, in a frame to the group's MAC."""
    kind = b"\x08\x00" if packet[0] >> 4 == 4 else b"\x86\xdd"
    self.send_frame(group_mac(dst) + self.mac + kind + packet)


def _peer_send_mcast(self, group, payload, sport=5000, dport=5001, src=None):
    self.send_packet(group, udp4_packet(src or self.ip, group, sport, dport, payload))


def _peer_send_mcast6(self, group, payload, sport=5000, dport=5001):
    self.send_packet(group, udp6_packet(self.ip6, group, sport, dport, payload))


def _peer_udp_frames(self, payload):
    """The frames from the guest, to a group or not, carrying this UDP
    payload."""
    with self.lock:
        return [f for f in self.frame_log if f.udp == payload]


def _peer_mcast_messages(self, kind):
    """The IGMP or MLD messages of this type from the guest."""
    with self.lock:
        return [f for f in self.mcast_log if f.type == kind]


Peer.log_frame = _peer_log_frame
Peer.send_packet = _peer_send_packet
Peer.send_mcast = _peer_send_mcast
Peer.send_mcast6 = _peer_send_mcast6
Peer.udp_frames = _peer_udp_frames
Peer.mcast_messages = _peer_mcast_messages


# A querier's queries and another member's reports sent from here, the
# guest's IGMP frames with their times, and TCP segments to the guest.

ANOTHER_MEMBER = bytes([192, 0, 2, 3])


def tcp_segment(src, dst, sport, dport, flags=0x02, seq=1, ack=0, window=65535):
    """A 20-byte TCP header (a SYN by default) with its checksum."""
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, window, 0, 0)
    c = csum(src + dst + struct.pack(">BBH", 0, 6, len(tcp)) + tcp)
    return tcp[:16] + struct.pack(">H", c) + tcp[18:]


def _peer_send_tcp(self, sport, dport, flags=0x02, seq=1, dst=None, mac=None):
    """A TCP segment from us to the guest (dst and mac as send_udp's);
    the IPv4 packet sent, for comparing with what an error quotes."""
    dst = dst or self.guest_ip
    with self.lock:
        ident = self.ip_id
        self.ip_id = (self.ip_id + 1) & 0xFFFF
    packet = ipv4_packet(self.ip, dst, 6, tcp_segment(self.ip, dst, sport, dport, flags, seq), ttl=64, ident=ident)
    self.send_frame((mac or self.guest_mac) + self.mac + b"\x08\x00" + packet)
    return packet


def _peer_send_igmp_query(self, code, group=b"\0\0\0\0", qrv=None, qqic=125, sources=(), **kw):
    """A query from us as the querier: 8 bytes (IGMPv1 with code 0, else
    IGMPv2) without qrv, the IGMPv3 form with it, to 224.0.0.1 or the
    group's address."""
    if qrv is None:
        dst, packet = igmp_query(self.ip, group, code=code, version=2, **kw)
    else:
        dst, packet = igmp_query(self.ip, group, code=code, version=3, qrv=qrv, qqic=qqic, sources=sources, **kw)
    self.send_packet(dst, packet)
    return packet


def _peer_send_member_report(self, group, version=2, unicast=False, src=ANOTHER_MEMBER):
    """Another member's IGMPv1 or IGMPv2 report for the group: to the
    group's link-layer address, or to the guest's alone."""
    dst, packet = (igmp_v1_report if version == 1 else igmp_v2_report)(src, group)
    mac = self.guest_mac if unicast else group_mac(dst)
    self.send_frame(mac + self.mac + b"\x08\x00" + packet)


def _peer_igmp_frames(self, since=0, until=None):
    """The guest's IPv4 frames of protocol 2 (whole, with their times)
    among frame_log's entries since to until."""
    with self.lock:
        return [f for f in self.frame_log[since:until] if f.ip_src is not None and len(f.ip_src) == 4 and
                f.frame[23] == 2]


Peer.send_tcp = _peer_send_tcp
Peer.send_igmp_query = _peer_send_igmp_query
Peer.send_member_report = _peer_send_member_report
Peer.igmp_frames = _peer_igmp_frames
