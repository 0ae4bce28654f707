#!/usr/bin/python3
"""Times pktveil against the engine's own field extraction and two address-only anonymizers.

Every tool runs on the same capture, interleaved, several times; wall time and peak RSS come from
/usr/bin/time -v. Results are printed and written as JSON under bench/results/.
"""
import argparse
import datetime
import json
import os
import re
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The fields the tool primes in every tree; names this engine release does not register are left out.
PRIMED_FIELDS = """frame.protocols ip.src ip.dst ipv6.src ipv6.dst eth.src eth.dst arp.src.proto_ipv4
arp.dst.proto_ipv4 arp.src.hw_mac arp.dst.hw_mac dhcp.hw.mac_addr dhcp.ip.client dhcp.ip.relay dhcp.ip.server
dhcp.ip.your dhcp.option.dhcp_server_id dhcp.option.domain_name_server dhcp.option.ntp_server
dhcp.option.requested_ip_address dhcp.option.router dhcp.option.sip_server.address dhcp.server dhcp.fqdn.name
dhcp.option.domain_name dhcp.option.hostname dhcpv6.client_domain dhcpv6.failover.dns_hostname
dhcpv6.search_list_entry icmpv6.opt.dnssl radius.Called_Station_Id radius.Calling_Station_Id
radius.Framed-IP-Address radius.NAS_Identifier radius.NAS_IP_Address radius.User_Name s1ap.MME_UE_S1AP_ID
s1ap.ENB_UE_S1AP_ID x509sat.uTF8String dns.qry.name dns.resp.name rtp rtp.p_type rtp.seq rtp.timestamp
rtp.ssrc rtp.payload""".split()


def registered_fields():
    out = subprocess.run(["tshark", "-G", "fields"], capture_output=True, text=True, check=True).stdout
    names = {line.split("\t")[2] for line in out.splitlines() if line.startswith(("F\t", "P\t"))}
    return [f for f in PRIMED_FIELDS if f in names]


def timed(cmd):
    """Runs cmd under /usr/bin/time -v; returns (wall seconds, peak RSS in KiB, CPU seconds)."""
    proc = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    if proc.returncode != 0:
        sys.exit(f"benchmark command failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr[-2000:]}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", proc.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    user = re.search(r"User time \(seconds\): ([\d.]+)", proc.stderr)
    system = re.search(r"System time \(seconds\): ([\d.]+)", proc.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return seconds, int(rss.group(1)), float(user.group(1)) + float(system.group(1))


def count_packets(path):
    out = subprocess.run(["capinfos", "-c", "-M", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Number of packets:\s*(\d+)", out).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--capture", required=True)
    ap.add_argument("--prefix-capture", required=True, help="a prefix of --capture with the same distinct values")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "pktveil"))
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--workdir", default=os.path.join(HERE, "work"))
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    out = lambda name: os.path.join(args.workdir, name)
    fields = registered_fields()
    field_args = [a for f in fields for a in ("-e", f)]
    tools = {
        "pktveil": [args.binary, "--overwrite", "--no-progress", args.capture, out("pktveil-out.pcap")],
        "tshark_fields": ["tshark", "-n", "-r", args.capture, "-T", "fields"] + field_args,
        "tcprewrite": ["tcprewrite", "--seed=7", "--fixcsum", "-i", args.capture, "-o", out("tcprewrite-out.pcap")],
        "pktanon": ["pktanon", "-c", "/usr/share/doc/pktanon/examples/profiles/profile.xml", args.capture,
                    out("pktanon-out.pcap")],
    }
    packets = count_packets(args.capture)
    load_at_start = [round(x, 2) for x in os.getloadavg()]
    runs = {name: [] for name in tools}
    for rep in range(args.repetitions):
        for name, cmd in tools.items():
            runs[name].append(timed(cmd))
            print(f"rep {rep + 1} {name}: {runs[name][-1][0]:.2f} s wall, {runs[name][-1][2]:.2f} s CPU, "
                  f"{runs[name][-1][1] / 1024:.0f} MiB", flush=True)
    prefix_rss = timed([args.binary, "--overwrite", "--no-progress", args.prefix_capture,
                        out("pktveil-prefix-out.pcap")])[1]
    summary = {}
    for name, values in runs.items():
        wall = statistics.median(v[0] for v in values)
        summary[name] = {"wall_seconds_median": round(wall, 3), "wall_seconds_min": round(min(v[0] for v in values), 3),
                         "wall_seconds": [round(v[0], 3) for v in values],
                         "cpu_seconds_median": round(statistics.median(v[2] for v in values), 3),
                         "packets_per_second": round(packets / wall), "peak_rss_kib": max(v[1] for v in values)}
    ours, fx = summary["pktveil"], summary["tshark_fields"]
    # On a shared machine another job only ever adds time: the best of the repetitions is the least
    # disturbed, the medians and the CPU times are given beside it.
    result = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "capture": os.path.basename(args.capture), "packets": packets, "repetitions": args.repetitions,
        "primed_fields_extracted": len(fields), "tools": summary,
        "wall_ratio_vs_field_extraction": round(ours["wall_seconds_median"] / fx["wall_seconds_median"], 3),
        "best_wall_ratio_vs_field_extraction": round(ours["wall_seconds_min"] / fx["wall_seconds_min"], 3),
        "cpu_ratio_vs_field_extraction": round(ours["cpu_seconds_median"] / fx["cpu_seconds_median"], 3),
        "load_average_at_start": load_at_start,
        "rss_excess_vs_field_extraction_mib": round((ours["peak_rss_kib"] - fx["peak_rss_kib"]) / 1024, 1),
        "prefix_peak_rss_kib": prefix_rss,
        "rss_growth_vs_prefix": round(ours["peak_rss_kib"] / prefix_rss - 1, 3),
        "targets": {"wall_ratio_max": 0.8, "rss_excess_max_mib": 64, "rss_growth_max": 0.10},
    }
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    path = os.path.join(HERE, "results", f"bench-{result['date'][:10]}-{packets}.json")
    with open(path, "w") as f:
        json.dump(result, f, indent=2)
        f.write("\n")
    print(json.dumps(result, indent=2))
    print(f"written to {path}")


if __name__ == "__main__":
    main()
