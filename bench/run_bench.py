#!/usr/bin/python3
"""Times pktveil against the engine's own field extraction on several traffic mixes.

For each mix both programs run on the same capture, interleaved, several times; wall time, CPU time
and peak RSS come from /usr/bin/time -v, the load average is read before every run. On the mix named
"mixed" two address-only anonymizers run too. A mix may name a prefix capture (the same distinct
values, fewer packets) on which pktveil's peak RSS is taken once more, to show how memory grows with
the file. Prints one table row per mix and writes everything as JSON under bench/results/.

With --rules, pktveil runs with that rules file, and the field extraction it is compared with extracts
the fields pktveil primes under those rules (rules_primed_fields); the basic list is extracted too, in
the same rounds, so that both ratios are on record.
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

WALL_TARGET = 0.75          # pktveil's wall time over the field extraction's, traffic mixes
RSS_EXCESS_TARGET_MIB = 64  # pktveil's peak RSS above the field extraction's
RSS_GROWTH_TARGET = 0.10    # pktveil's peak RSS on the whole capture over that on its prefix


def registered_fields(fields=PRIMED_FIELDS):
    out = subprocess.run(["tshark", "-G", "fields"], capture_output=True, text=True, check=True).stdout
    names = {line.split("\t")[2] for line in out.splitlines() if line.startswith(("F\t", "P\t"))}
    return [f for f in fields if f in names]


def rules_primed_fields(path):
    """The fields pktveil primes under a rules file, as its loader gathers them: the document's
    "prime_fields", the value of every enabled field_exact rule, then the built-in list; each once.
    (The protocol and address ids the packet loop adds for its own checks are the same for every
    profile and are extracted by neither list.)"""
    with open(path) as f:
        doc = json.load(f)
    names = [n for n in doc.get("prime_fields", []) if isinstance(n, str)]
    for rule_set in doc.get("rule_sets", []):
        for rule in rule_set.get("rules", []):
            match = rule.get("match", {})
            if rule.get("enabled", True) is not False and match.get("kind") == "field_exact":
                names.append(match.get("value"))
    return list(dict.fromkeys(n for n in names + PRIMED_FIELDS if isinstance(n, str)))


def timed(cmd):
    """Runs cmd under /usr/bin/time -v; returns wall seconds, peak RSS in KiB, CPU seconds and the
    one-minute load average just before."""
    load = os.getloadavg()[0]
    proc = subprocess.run(["/usr/bin/time", "-v"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True)
    if proc.returncode != 0:
        sys.exit(f"benchmark command failed ({proc.returncode}): {' '.join(cmd)}\n{proc.stderr[-2000:]}")
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (?:(\d+):)?(\d+):([\d.]+)", proc.stderr)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", proc.stderr)
    user = re.search(r"User time \(seconds\): ([\d.]+)", proc.stderr)
    system = re.search(r"System time \(seconds\): ([\d.]+)", proc.stderr)
    seconds = int(wall.group(1) or 0) * 3600 + int(wall.group(2)) * 60 + float(wall.group(3))
    return {"wall": seconds, "rss_kib": int(rss.group(1)), "cpu": float(user.group(1)) + float(system.group(1)),
            "load": round(load, 2)}


def commit():
    """The checkout's commit, marked when the tree has changes (the binary may be built from them)."""
    git = lambda *a: subprocess.run(["git", "-C", ROOT] + list(a), capture_output=True, text=True).stdout.strip()
    head = git("rev-parse", "--short", "HEAD")
    return head + ("+changes" if git("status", "--porcelain", "--untracked-files=no") else "") if head else None


def count_packets(path):
    out = subprocess.run(["capinfos", "-c", "-M", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"Number of packets:\s*(\d+)", out).group(1))


def pairs(values, what):
    out = {}
    for item in values or []:
        name, sep, value = item.partition("=")
        if not sep:
            sys.exit(f"--{what} takes name=value, not {item}")
        out[name] = value
    return out


def summarize(values):
    walls = [v["wall"] for v in values]
    return {"wall_seconds_median": round(statistics.median(walls), 3), "wall_seconds_min": round(min(walls), 3),
            "wall_seconds": [round(w, 3) for w in walls],
            "cpu_seconds_median": round(statistics.median(v["cpu"] for v in values), 3),
            "peak_rss_kib": max(v["rss_kib"] for v in values), "load_averages": [v["load"] for v in values]}


def bench_mix(name, capture, prefix, target, args, field_args, basic_field_args):
    out = lambda f: os.path.join(args.workdir, f)
    tools = {
        "pktveil": [args.binary, "--overwrite", "--no-progress"] + pktveil_options(args) +
                   [capture, out(f"{name}-pktveil-out.pcapng")],
        "tshark_fields": ["tshark", "-n", "-r", capture, "-T", "fields"] + field_args,
    }
    if basic_field_args is not None:
        tools["tshark_fields_basic"] = ["tshark", "-n", "-r", capture, "-T", "fields"] + basic_field_args
    if name == "mixed" and not args.rules:
        tools["tcprewrite"] = ["tcprewrite", "--seed=7", "--fixcsum", "-i", capture, "-o", out("tcprewrite-out.pcap")]
        tools["pktanon"] = ["pktanon", "-c", "/usr/share/doc/pktanon/examples/profiles/profile.xml", capture,
                            out("pktanon-out.pcap")]
    runs = {tool: [] for tool in tools}
    for rep in range(args.repetitions):
        for tool, cmd in tools.items():
            runs[tool].append(timed(cmd))
            r = runs[tool][-1]
            print(f"{name} rep {rep + 1} {tool}: {r['wall']:.2f} s wall, {r['cpu']:.2f} s CPU, "
                  f"{r['rss_kib'] / 1024:.0f} MiB, load {r['load']}", flush=True)
    summary = {tool: summarize(values) for tool, values in runs.items()}
    ours, fx = summary["pktveil"], summary["tshark_fields"]
    result = {
        "capture": os.path.basename(capture), "packets": count_packets(capture),
        "bytes": os.path.getsize(capture), "tools": summary,
        "wall_ratio_vs_field_extraction": round(ours["wall_seconds_median"] / fx["wall_seconds_median"], 3),
        "best_wall_ratio_vs_field_extraction": round(ours["wall_seconds_min"] / fx["wall_seconds_min"], 3),
        "cpu_ratio_vs_field_extraction": round(ours["cpu_seconds_median"] / fx["cpu_seconds_median"], 3),
        "rss_excess_vs_field_extraction_mib": round((ours["peak_rss_kib"] - fx["peak_rss_kib"]) / 1024, 1),
        "wall_ratio_target": target,
    }
    if "tshark_fields_basic" in summary:
        basic = summary["tshark_fields_basic"]
        result["wall_ratio_vs_basic_field_extraction"] = round(
            ours["wall_seconds_median"] / basic["wall_seconds_median"], 3)
        result["cpu_ratio_vs_basic_field_extraction"] = round(
            ours["cpu_seconds_median"] / basic["cpu_seconds_median"], 3)
    # Per round (the runs of one repetition are adjacent, so they share the host's state).
    result["wall_ratios_per_round"] = [round(o["wall"] / f["wall"], 3)
                                       for o, f in zip(runs["pktveil"], runs["tshark_fields"])]
    if prefix:
        prefix_run = timed([args.binary, "--overwrite", "--no-progress"] + pktveil_options(args) +
                           [prefix, out(f"{name}-prefix-out.pcapng")])
        result["prefix_capture"] = os.path.basename(prefix)
        result["prefix_packets"] = count_packets(prefix)
        result["prefix_peak_rss_kib"] = prefix_run["rss_kib"]
        result["rss_growth_vs_prefix"] = round(ours["peak_rss_kib"] / prefix_run["rss_kib"] - 1, 3)
    result["targets_met"] = (result["wall_ratio_vs_field_extraction"] <= target
                             and result["rss_excess_vs_field_extraction_mib"] <= RSS_EXCESS_TARGET_MIB
                             and result.get("rss_growth_vs_prefix", 0) <= RSS_GROWTH_TARGET)
    return result


def pktveil_options(args):
    options = ["--rules", args.rules] if args.rules else []
    if args.unsupported_payload_policy:
        options += ["--unsupported-payload-policy", args.unsupported_payload_policy]
    return options


def table(results):
    head = ("| mix | packets | MB | pktveil s | fields s | ratio (target) | pktveil MiB | fields MiB | "
            "RSS growth vs prefix | load | met |")
    lines = [head, "|" + "---|" * (head.count("|") - 1)]
    for name, r in results.items():
        ours, fx = r["tools"]["pktveil"], r["tools"]["tshark_fields"]
        loads = ours["load_averages"] + fx["load_averages"]
        growth = (f"{r['rss_growth_vs_prefix'] * 100:+.0f} % ({r['prefix_packets']:,})"
                  if "rss_growth_vs_prefix" in r else "")
        lines.append(f"| {name} | {r['packets']:,} | {r['bytes'] / 1e6:.0f} | {ours['wall_seconds_median']:.2f} | "
                     f"{fx['wall_seconds_median']:.2f} | {r['wall_ratio_vs_field_extraction']:.3f} "
                     f"({r['wall_ratio_target']}) | {ours['peak_rss_kib'] / 1024:.0f} | {fx['peak_rss_kib'] / 1024:.0f} | "
                     f"{growth} | {min(loads):.1f}-{max(loads):.1f} | {'yes' if r['targets_met'] else 'no'} |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mix", action="append", required=True, help="name=capture, in the order to run")
    ap.add_argument("--prefix", action="append", help="name=capture with the same distinct values, fewer packets")
    ap.add_argument("--target", action="append", help=f"name=wall ratio target (default {WALL_TARGET})")
    ap.add_argument("--binary", default=os.path.join(ROOT, "build", "pktveil"))
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--workdir", default=os.path.join(HERE, "work"))
    ap.add_argument("--rules", help="rules file for pktveil; the field extraction then takes its primed fields")
    ap.add_argument("--unsupported-payload-policy", help="passed on to pktveil")
    ap.add_argument("--label", default="mixes", help="last part of the results file's name")
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    mixes, prefixes = pairs(args.mix, "mix"), pairs(args.prefix, "prefix")
    targets = {k: float(v) for k, v in pairs(args.target, "target").items()}
    basic_fields = registered_fields()
    fields = registered_fields(rules_primed_fields(args.rules)) if args.rules else basic_fields
    field_args = [a for f in fields for a in ("-e", f)]
    basic_field_args = [a for f in basic_fields for a in ("-e", f)] if args.rules else None
    started = datetime.datetime.now(datetime.timezone.utc)
    load_at_start = [round(x, 2) for x in os.getloadavg()]
    results = {}
    for name, capture in mixes.items():
        results[name] = bench_mix(name, capture, prefixes.get(name), targets.get(name, WALL_TARGET), args, field_args,
                                  basic_field_args)
    document = {
        "date": started.isoformat(timespec="seconds"), "commit": commit(), "repetitions": args.repetitions,
        "load_average_at_start": load_at_start, "load_average_at_end": [round(x, 2) for x in os.getloadavg()],
        "pktveil_options": pktveil_options(args),
        "primed_fields_extracted": len(fields),
        "targets": {"wall_ratio_max": WALL_TARGET, "rss_excess_max_mib": RSS_EXCESS_TARGET_MIB,
                    "rss_growth_max": RSS_GROWTH_TARGET},
        "mixes": results,
    }
    os.makedirs(os.path.join(HERE, "results"), exist_ok=True)
    if args.rules:
        document["fields_extracted"] = fields
        document["basic_fields_extracted"] = len(basic_fields)
    path = os.path.join(HERE, "results", f"bench-{started.strftime('%Y-%m-%d-%H%M')}-{args.label}.json")
    with open(path, "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")
    print()
    print(table(results))
    for name, r in results.items():
        if "wall_ratio_vs_basic_field_extraction" in r:
            basic = r["tools"]["tshark_fields_basic"]
            print(f"{name}: against the basic field list ({document['basic_fields_extracted']} fields, "
                  f"{basic['wall_seconds_median']:.2f} s): wall ratio {r['wall_ratio_vs_basic_field_extraction']:.3f}, "
                  f"CPU ratio {r['cpu_ratio_vs_basic_field_extraction']:.3f}; against the primed list "
                  f"({len(fields)} fields): CPU ratio {r['cpu_ratio_vs_field_extraction']:.3f}, "
                  f"per round {r['wall_ratios_per_round']}")
    print(f"\nload average at start {load_at_start}, at end {document['load_average_at_end']}; written to {path}")


if __name__ == "__main__":
    main()
