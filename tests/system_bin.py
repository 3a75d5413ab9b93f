"""system_bin.py PACKAGES_TXT OUT: the folder of the programs a test may find on PATH.

It holds links to the programs of the Debian packages that PACKAGES_TXT names, of what they depend
on, and of the packages every Debian system has (Essential: yes), plus node for s3rver. Whatever
else the machine has installed (a desktop's dialog programs, terminals, xdg-utils) stays out of the
tests' reach. Read from dpkg's database; nothing is asked of a network.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

INFO = "/var/lib/dpkg/info"
BIN_DIRS = ("/bin", "/sbin", "/usr/bin", "/usr/sbin")


def installed_packages():
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Architecture}\t${db:Status-Status}\t${Essential}\t"
         "${Pre-Depends}\t${Depends}\t${Provides}\n"],
        check=True, capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for line in out.splitlines():
        name, arch, status, essential, pre, dep, provides = (line.split("\t") + [""] * 7)[:7]
        if status != "installed":
            continue
        packages[name] = {"arch": arch, "essential": essential == "yes", "depends": pre + "," + dep}
        for p in names(provides):
            providers.setdefault(p, set()).add(name)
    return packages, providers


def names(field):
    # "a (>= 1) | b:any, c" -> a, b, c
    return [re.sub(r"[\s(:].*", "", alt.strip()) for alt in re.split(r"[,|]", field) if alt.strip()]


def wanted(packages_txt):
    with open(packages_txt) as f:
        for line in f:
            for alt in line.split("#", 1)[0].split("|"):
                if alt.strip():
                    yield alt.strip()


def closure(roots, packages, providers):
    seen, todo = set(), [r for r in roots if r in packages or r in providers]
    while todo:
        name = todo.pop()
        for real in ([name] if name in packages else sorted(providers.get(name, ()))):
            if real in seen:
                continue
            seen.add(real)
            todo.extend(names(packages[real]["depends"]))
    return seen


def files_of(name, arch):
    for list_file in (f"{INFO}/{name}:{arch}.list", f"{INFO}/{name}.list"):
        if os.path.exists(list_file):
            with open(list_file) as f:
                return [line.rstrip("\n") for line in f]
    return []


def main():
    packages_txt, out = sys.argv[1], sys.argv[2]
    packages, providers = installed_packages()
    roots = list(wanted(packages_txt)) + [n for n, p in packages.items() if p["essential"]]
    links = {}
    for name in sorted(closure(roots, packages, providers)):
        for path in files_of(name, packages[name]["arch"]):
            if os.path.dirname(path) in BIN_DIRS and os.access(path, os.X_OK) and not os.path.isdir(path):
                links.setdefault(os.path.basename(path), path)
    node = shutil.which("node")
    if node:
        links.setdefault("node", node)
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=os.path.basename(out) + ".", dir=os.path.dirname(os.path.abspath(out)))
    for base, target in links.items():
        os.symlink(target, os.path.join(tmp, base))
    os.chmod(tmp, 0o755)
    shutil.rmtree(out, ignore_errors=True)
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
