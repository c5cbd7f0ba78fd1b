#!/usr/bin/python3
"""The program's third-party software, as one list: THIRD-PARTY-LICENSES.txt
(shipped beside the program, with every licence text) and licenses.json,
from which the interface's About section counts the packages, so that what
it shows and what the file holds are the same list.

  third_party_licenses.py --ninja BUILD.ninja --output program/tamsu
      --declared linked-libraries.txt --compiler c++
      --lock apps/frontend/package-lock.json --modules apps/frontend/node_modules
      --version 1.3.7 --json licenses.json --text THIRD-PARTY-LICENSES.txt
  third_party_licenses.py --check PROGRAM --declared ... --json licenses.json
      --text THIRD-PARTY-LICENSES.txt

The core's packages: the system libraries on the program's link line (read
from the build's own build.ninja) and those the compiler adds, each named by
the Debian source package that owns the file, and the third_party/ trees
that the build declares (cmake/ThirdPartyLicenses.cmake). The interface's:
the production packages of package-lock.json. --check holds a built program
to the list: every library it needs is either in the list or one of the
declared trees' own.
"""
import argparse
import json
import os
import re
import subprocess
import sys

# Debian's short licence names (copyright-format 1.0) as SPDX identifiers.
DEBIAN_TO_SPDX = {
    "expat": "MIT",
    "mit": "MIT",
    "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause",
    "bsd-4-clause": "BSD-4-Clause",
    "isc": "ISC",
    "zlib": "Zlib",
    "apache-2.0": "Apache-2.0",
    "mpl-2.0": "MPL-2.0",
    "bsl-1.0": "BSL-1.0",
    "x11": "X11",
    "curl": "curl",
    "openssl": "OpenSSL",
    "unicode-dfs-2016": "Unicode-DFS-2016",
    "icu": "ICU",
    "gpl-2": "GPL-2.0-only",
    "gpl-2+": "GPL-2.0-or-later",
    "gpl-3": "GPL-3.0-only",
    "gpl-3+": "GPL-3.0-or-later",
    "lgpl-2": "LGPL-2.0-only",
    "lgpl-2+": "LGPL-2.0-or-later",
    "lgpl-2.1": "LGPL-2.1-only",
    "lgpl-2.1+": "LGPL-2.1-or-later",
    "lgpl-3": "LGPL-3.0-only",
    "lgpl-3+": "LGPL-3.0-or-later",
    "gpl-3+ with gcc-runtime-3.1 exception": "GPL-3.0-or-later WITH GCC-exception-3.1",
    "public-domain": "LicenseRef-public-domain",
    "cc0": "CC0-1.0",
    "cc0-1.0": "CC0-1.0",
    "expat with embedded exception": "MIT",
}

LICENCE_NAMES = {
    "MIT": "MIT License",
    "BSD-2-Clause": 'BSD 2-Clause "Simplified" License',
    "BSD-3-Clause": 'BSD 3-Clause "New" or "Revised" License',
    "ISC": "ISC License",
    "Zlib": "zlib License",
    "Apache-2.0": "Apache License 2.0",
    "MPL-2.0": "Mozilla Public License 2.0",
    "BSL-1.0": "Boost Software License 1.0",
    "OFL-1.1": "SIL Open Font License 1.1",
    "GPL-2.0-or-later": "GNU General Public License v2.0 or later",
    "GPL-3.0-or-later WITH GCC-exception-3.1": "GNU General Public License v3.0 or later, with the GCC Runtime Library exception",
    "LGPL-2.0-or-later": "GNU Library General Public License v2 or later",
    "LGPL-2.1-only": "GNU Lesser General Public License v2.1 only",
    "LGPL-2.1-or-later": "GNU Lesser General Public License v2.1 or later",
    "LGPL-3.0-or-later": "GNU Lesser General Public License v3.0 or later",
    "curl": "curl License",
    "HPND": "Historical Permission Notice and Disclaimer",
    "LGPL-2.1-only OR MPL-1.1": "GNU Lesser General Public License v2.1, or the Mozilla Public License 1.1",
    "CC0-1.0 OR Apache-2.0": "Creative Commons Zero v1.0 Universal, or the Apache License 2.0",
}

# Texts of packages whose copyright file is not machine-readable.
TEXT_HINTS = [
    (r"GCC Runtime Library Exception", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (r"Lesser General Public License \(LGPL\) version 2\.1 or the Mozilla Public License", "LGPL-2.1-only OR MPL-1.1"),
    (r"GNU Lesser General Public\s+License.*?version 2\.1", "LGPL-2.1-or-later"),
    (r"GNU Library General Public\s+License", "LGPL-2.0-or-later"),
    (r"GNU General Public License.*?version 3", "GPL-3.0-or-later"),
    (r"GNU General Public License.*?version 2", "GPL-2.0-or-later"),
    (r"Apache License,? Version 2\.0", "Apache-2.0"),
    (r"Permission is hereby granted, free of charge", "MIT"),
    (r"Permission to use, copy, modify, distribute, and sell this software", "HPND"),
]


def spdx_of(debian_name):
    """An SPDX expression for a Debian licence expression."""
    parts = re.split(r"(\s+(?:or|and)\s+)", debian_name.strip())
    out = []
    for part in parts:
        if re.fullmatch(r"\s+(?:or|and)\s+", part):
            out.append(" " + part.strip().upper() + " ")
        else:
            # A variant of a known licence ("BSD-3-Clause~Google") is that
            # licence with its own copyright line.
            name = part.strip().split("~")[0]
            out.append(DEBIAN_TO_SPDX.get(name.lower(), name))
    return "".join(out)


def licence_of_copyright(text):
    """The licence of the whole package (its `Files: *` paragraph), from
    the package's copyright file."""
    if text.startswith("Format:"):
        for paragraph in re.split(r"\n\s*\n", text):
            fields = dict(
                (m.group(1).lower(), m.group(2).strip())
                for m in re.finditer(r"^([A-Za-z-]+):[ \t]*(.*)$", paragraph, re.M)
            )
            if fields.get("files", "").split() and fields["files"].split()[0] == "*" and fields.get("license"):
                return spdx_of(fields["license"])
    for pattern, spdx in TEXT_HINTS:
        if re.search(pattern, text, re.S | re.I):
            return spdx
    return "LicenseRef-see-copyright"


def run(args, check=True):
    done = subprocess.run(args, capture_output=True, text=True, env={**os.environ, "LC_ALL": "C"})
    if check and done.returncode != 0:
        sys.exit(f"licences: {' '.join(args[:2])} failed: {done.stderr.strip()}")
    return done.stdout


def link_line(ninja_file, output):
    """The library items of `output`'s link step in build.ninja."""
    statement = re.compile(r"^build " + re.escape(output) + r": CXX_EXECUTABLE_LINKER")
    with open(ninja_file, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for i, line in enumerate(lines):
        if not statement.match(line):
            continue
        for follow in lines[i + 1 :]:
            if not follow.startswith("  "):
                break
            m = re.match(r"\s+LINK_LIBRARIES = (.*)$", follow)
            if m:
                return m.group(1).split()
        return []
    sys.exit(f"licences: no link step of {output} in {ninja_file}")


def system_files(items, declared_libs, compiler, build_dir):
    """The system's library files among the link items."""
    files = []
    for item in items:
        if item.startswith("-l"):
            declared_libs.append(item[2:])
        elif item.startswith("/") and not item.startswith(build_dir + "/") and not item.startswith(SOURCE + "/"):
            files.append(item)
    for name in declared_libs:
        for suffix in (".so", ".a"):
            found = run([compiler, f"-print-file-name=lib{name}{suffix}"]).strip()
            if found.startswith("/"):
                files.append(found)
                break
        else:
            sys.exit(f"licences: the compiler finds no library {name}")
    return sorted(set(os.path.realpath(f) for f in files))


def owners(files):
    """Debian's binary package of each file; merged /usr means a file may be
    known under /lib instead."""
    found = {}
    asked = {path: path for path in files}
    for attempt in range(2):
        out = run(["dpkg", "-S", *asked], check=False)
        for line in out.split("\n"):
            m = re.match(r"^([^:]+(?::[a-z0-9]+)?): (/.*)$", line)
            if m and m.group(2) in asked:
                found[asked[m.group(2)]] = m.group(1)
        asked = {re.sub(r"^/usr/lib/", "/lib/", path): path for path in files if path not in found}
        if not asked:
            return found
    sys.exit(f"licences: no Debian package owns {', '.join(sorted(asked.values()))}")


def core_packages(binaries):
    """One entry per Debian source package, with its licence."""
    fields = "${binary:Package}\t${source:Package}\t${source:Version}\t${Homepage}\n"
    out = run(["dpkg-query", "-W", "-f=" + fields, *sorted(set(binaries))])
    sources = {}
    for line in out.strip().split("\n"):
        binary, source, version, homepage = line.split("\t")
        if source in sources:
            continue
        doc = binary.split(":")[0]
        with open(f"/usr/share/doc/{doc}/copyright", encoding="utf-8", errors="replace") as f:
            text = f.read()
        sources[source] = {
            "name": source,
            "version": version,
            "repository": homepage or f"https://packages.debian.org/source/bookworm/{source}",
            "license": licence_of_copyright(text),
            "texts": [(f"/usr/share/doc/{doc}/copyright", text)],
        }
    return list(sources.values())


def declared_trees(declared_file):
    trees, libs = [], []
    with open(declared_file, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            kind, _, rest = line.partition(" ")
            if kind == "lib":
                libs.append(rest)
            elif kind == "tree":
                name, version, licence, repository, texts = rest.split("|")
                contents = []
                for path in texts.split("*"):
                    with open(path, encoding="utf-8", errors="replace") as t:
                        contents.append((os.path.relpath(path, SOURCE), t.read()))
                trees.append({"name": name, "version": version, "repository": repository, "license": licence, "texts": contents})
    return trees, libs


def interface_packages(lock_file, modules):
    with open(lock_file, encoding="utf-8") as f:
        lock = json.load(f)
    packages = []
    for key, entry in sorted(lock["packages"].items()):
        if key == "" or entry.get("dev") or entry.get("devOptional"):
            continue
        folder = os.path.join(modules, key[len("node_modules/") :])
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        homepage = manifest.get("homepage") or ""
        if not homepage:
            repository = manifest.get("repository")
            homepage = repository.get("url", "") if isinstance(repository, dict) else (repository or "")
        texts = []
        for name in sorted(os.listdir(folder)):
            if re.match(r"^(LICEN[CS]E|COPYING|NOTICE)", name, re.I) and os.path.isfile(os.path.join(folder, name)):
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as t:
                    texts.append((f"{key}/{name}", t.read()))
        packages.append(
            {
                "name": key.split("node_modules/")[-1],
                "version": entry.get("version", ""),
                "license": entry.get("license") or manifest.get("license") or "UNKNOWN",
                "homepage": homepage,
                "description": manifest.get("description", ""),
                "texts": texts,
            }
        )
    return packages


# The models the program downloads on the user's request: not linked into it,
# but their licences travel with it, and CC-BY-4.0 asks for the attribution.
MODELS = [
    {
        "name": "Whisper (ggml conversions)",
        "purpose": "transcription",
        "license": "MIT",
        "attribution": "OpenAI Whisper; ggml files by the whisper.cpp project (huggingface.co/ggerganov/whisper.cpp)",
    },
    {
        "name": "pyannote segmentation-3.0 (ONNX export)",
        "purpose": "speaker segmentation",
        "license": "MIT",
        "attribution": "pyannote.audio segmentation-3.0 by Hervé Bredin and contributors; ONNX export by the sherpa-onnx project (huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0)",
    },
    {
        "name": "WeSpeaker VoxCeleb ResNet34-LM",
        "purpose": "speaker embedding (voiceprints)",
        "license": "CC-BY-4.0",
        "attribution": "wespeaker-voxceleb-resnet34-LM by the WeSpeaker project (huggingface.co/Wespeaker/wespeaker-voxceleb-resnet34-LM), licensed under Creative Commons Attribution 4.0 International (https://creativecommons.org/licenses/by/4.0/); used unchanged",
    },
    {
        "name": "granite-embedding-97m-multilingual-r2",
        "purpose": "search and questions over the library",
        "license": "Apache-2.0",
        "attribution": "IBM Granite Embedding (huggingface.co/ibm-granite/granite-embedding-97m-multilingual-r2)",
    },
]


def groups_of(core):
    groups = {}
    for package in sorted(core, key=lambda p: p["name"].lower()):
        spdx = package["license"]
        groups.setdefault(spdx, {"spdx": spdx, "name": LICENCE_NAMES.get(spdx, spdx), "packages": []})
        groups[spdx]["packages"].append({k: package[k] for k in ("name", "version", "repository")})
    return [groups[k] for k in sorted(groups)]


def text_file(version, core, ui):
    out = [
        f"Third-party software in Tamsu {version}",
        "",
        "Tamsu is built on the open-source software below. Each part keeps its own",
        "licence; the licence texts follow the lists.",
        "",
        f"The core: {len(core)} packages",
        "",
    ]
    for group in groups_of(core):
        out.append(f"{group['name']} ({group['spdx']})")
        for p in group["packages"]:
            out.append(f"  {p['name']} {p['version']} — {p['repository']}")
        out.append("")
    out += [f"The interface: {len(ui)} packages", ""]
    for p in ui:
        out.append(f"  {p['name']} {p['version']} — {p['license']} — {p['homepage']}")
    out += ["", f"Models downloaded on request: {len(MODELS)}", ""]
    for m in MODELS:
        out.append(f"  {m['name']} — {m['purpose']} — {m['license']} — {m['attribution']}")
    out += ["", "Licence texts", ""]
    for p in sorted(core, key=lambda p: p["name"].lower()) + ui:
        for where, text in p["texts"]:
            out += ["=" * 78, f"{p['name']} {p['version']} ({where})", "=" * 78, text.rstrip(), ""]
    return "\n".join(out) + "\n"


def check(program, declared_file, json_file, text_file_path):
    """Every library the built program needs is credited."""
    with open(json_file, encoding="utf-8") as f:
        listed = json.load(f)
    names = {p["name"] for g in listed["core"] for p in g["packages"]}
    trees, _ = declared_trees(declared_file)
    problems = []
    # The declared trees' own libraries are shipped beside the program.
    own = {"libwhisper", "libggml", "libggml-base", "libonnxruntime"}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", program]))
    resolved = {}
    for line in run(["ldd", program]).split("\n"):
        m = re.match(r"^\s*(\S+) => (/\S+)", line)
        if m:
            resolved[m.group(1)] = m.group(2)
    for soname in needed:
        stem = soname.split(".so")[0]
        if stem in own:
            continue
        path = resolved.get(soname) or ("/lib64/" + soname if soname.startswith("ld-linux") else None)
        if not path:
            problems.append(f"{soname}: not found")
            continue
        binary = owners([os.path.realpath(path)])[os.path.realpath(path)]
        source = run(["dpkg-query", "-W", "-f=${source:Package}", binary]).strip()
        if source not in names:
            problems.append(f"{soname} ({source}) is not in the list")
    with open(text_file_path, encoding="utf-8") as f:
        text = f.read()
    core_count = sum(len(g["packages"]) for g in listed["core"])
    for line in (f"The core: {core_count} packages", f"The interface: {len(listed['interface'])} packages"):
        if line not in text:
            problems.append(f"the text file lacks {line!r}")
    for tree in trees:
        if tree["name"] not in names:
            problems.append(f"{tree['name']} is not in the list")
    for problem in problems:
        print(f"licences: {problem}", file=sys.stderr)
    return 1 if problems else 0


SOURCE = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ninja")
    parser.add_argument("--output")
    parser.add_argument("--declared", required=True)
    parser.add_argument("--compiler", default="c++")
    parser.add_argument("--lock")
    parser.add_argument("--modules")
    parser.add_argument("--version", default="")
    parser.add_argument("--json", required=True)
    parser.add_argument("--text", required=True)
    parser.add_argument("--check")
    args = parser.parse_args()
    if args.check:
        return check(args.check, args.declared, args.json, args.text)
    build_dir = os.path.realpath(os.path.dirname(args.ninja))
    trees, libs = declared_trees(args.declared)
    files = system_files(link_line(args.ninja, args.output), libs, args.compiler, build_dir)
    core = core_packages(owners(files).values()) + trees
    ui = interface_packages(args.lock, args.modules)
    listed = {
        "core": groups_of(core),
        "interface": [{k: p[k] for k in ("name", "version", "license", "homepage", "description")} for p in ui],
        "models": MODELS,
    }
    for path, content in ((args.json, json.dumps(listed, indent=2, ensure_ascii=False) + "\n"), (args.text, text_file(args.version, core, ui))):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            f.write(content)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
