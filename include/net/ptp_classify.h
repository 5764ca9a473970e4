// The PTP event-message classifier drivers use to decide which packets to
// timestamp, and the finder of the PTP header in such a packet.
#pragma once
#include <morvu/types.h>

struct skbuff;

constexpr unsigned int PTP_CLASS_NONE = 0x00;
constexpr unsigned int PTP_CLASS_V1 = 0x01;
constexpr unsigned int PTP_CLASS_V2 = 0x02;
constexpr unsigned int PTP_CLASS_VMASK = 0x0f;
constexpr unsigned int PTP_CLASS_IPV4 = 0x10;
constexpr unsigned int PTP_CLASS_IPV6 = 0x20;
constexpr unsigned int PTP_CLASS_L2 = 0x40;
constexpr unsigned int PTP_CLASS_PMASK = 0x70;
constexpr unsigned int PTP_CLASS_VLAN = 0x80;
constexpr unsigned int PTP_HEADER_LEN = 34;

// Builds the classifier program; a failure is fatal.
void ptp_classifier_setup();
// The class of a packet whose data starts at its Ethernet header.
unsigned int ptp_classify_raw(const skbuff *skb);
// The 34-byte PTP header of a classified packet, or null.
const u8 *ptp_parse_header(const skbuff *skb, unsigned int type);
