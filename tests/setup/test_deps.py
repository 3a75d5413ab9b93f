"""scripts/deps.sh against fake dpkg-query and apt-get: which packages it asks for, and how."""
import os
import shutil
import stat
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

FAKE_DPKG_QUERY = """\
#!/bin/sh
# dpkg-query -W -f='${Package} ${Status}\\n' NAME...: a line for each NAME listed in $FAKE_INSTALLED,
# as the real one writes known packages; the others are unknown (exit 1). Each call is logged.
printf 'dpkg-query %s\\n' "$*" | tr -d '\\n' >> "$FAKE_QUERY_LOG"; echo >> "$FAKE_QUERY_LOG"
rc=0
for name; do
  case $name in -*) continue ;; esac
  found=0
  for p in $FAKE_INSTALLED; do
    if [ "$p" = "$name" ]; then found=1; fi
  done
  if [ "$found" -eq 1 ]; then
    printf '%s install ok installed\\n' "$name"
  else
    echo "dpkg-query: no packages found matching $name" >&2
    rc=1
  fi
done
exit $rc
"""

# Records each call; fails with apt's lock message while $FAKE_LOCKED_CALLS calls remain, and
# as apt does when an install would need to remove a package and --no-remove was given.
FAKE_APT_GET = """\
#!/bin/sh
echo "$*" >> "$FAKE_LOG"
n=$(cat "$FAKE_STATE" 2>/dev/null || echo 0)
if [ "$n" -lt "${FAKE_LOCKED_CALLS:-0}" ]; then
  echo $((n + 1)) > "$FAKE_STATE"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
  exit 100
fi
case " $* " in
  *" install "*)
    for p in $FAKE_REMOVES_FOR; do
      case " $* " in *" $p "*)
        case " $* " in *" --no-remove "*)
          echo "E: Packages need to be removed but remove is disabled." >&2; exit 100 ;;
        esac
        echo "REMOVED fuse3" >> "$FAKE_LOG" ;;
      esac
    done ;;
esac
exit 0
"""


class DepsScript(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="deps-")
        self.addCleanup(shutil.rmtree, self.dir)
        # A copy of the script beside the real package list, without tests/s3 (no npm step).
        scripts = os.path.join(self.dir, "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(ROOT, "scripts", "deps.sh"), scripts)
        shutil.copy(os.path.join(ROOT, "scripts", "packages.txt"), scripts)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET),
                           ("sudo", '#!/bin/sh\nexec "$@"\n')):
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.log = os.path.join(self.dir, "apt.log")
        self.query_log = os.path.join(self.dir, "query.log")

    def packages(self):
        names = []
        with open(os.path.join(ROOT, "scripts", "packages.txt")) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if line:
                    names.append([p.strip() for p in line.split("|")])
        return names

    def run_deps(self, installed, locked_calls=0, removes_for="fuse", lock_wait=60):
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_INSTALLED=" ".join(installed),
                   FAKE_LOG=self.log, FAKE_QUERY_LOG=self.query_log, FAKE_STATE=os.path.join(self.dir, "state"),
                   FAKE_LOCKED_CALLS=str(locked_calls), FAKE_REMOVES_FOR=removes_for,
                   APT_LOCK_WAIT=str(lock_wait), APT_LOCK_POLL="0")
        proc = subprocess.run(["bash", os.path.join(self.dir, "scripts", "deps.sh")], env=env,
                              capture_output=True, text=True, timeout=120)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = f.read().splitlines()
        return proc, calls

    def all_but(self, *left_out):
        return [alts[0] for alts in self.packages() if alts[0] not in left_out]

    def test_fuse3_in_place_of_fuse_meets_the_list(self):
        # fuse3 replaces fuse and provides its fusermount: nothing is to be installed, so nothing
        # of fuse3 (nor what depends on it) is removed.
        proc, calls = self.run_deps(self.all_but("fuse") + ["fuse3"])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(calls, [])
        self.assertNotIn("installing", proc.stdout)

    def test_the_installed_packages_are_asked_for_in_one_query(self):
        # A query per package took tens of seconds on a loaded machine before every `make run`.
        proc, calls = self.run_deps(self.all_but("zip"), removes_for="")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(self.query_log) as f:
            queries = f.read().splitlines()
        self.assertEqual(len(queries), 1, queries)
        for alts in self.packages():
            for name in alts:
                self.assertIn(" " + name, queries[0])

    def test_missing_packages_are_installed_without_removing_any(self):
        cases = [
            # (installed, packages expected in the install line)
            (self.all_but("fuse", "zip"), ["fuse", "zip"]),            # neither fuse nor fuse3: the first
            (self.all_but("fuse", "zip") + ["fuse3"], ["zip"]),       # fuse3 there: only zip
        ]
        for installed, wanted in cases:
            with self.subTest(wanted=wanted):
                if os.path.exists(self.log):
                    os.remove(self.log)
                proc, calls = self.run_deps(installed, removes_for="")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                installs = [c for c in calls if " install " in " " + c + " "]
                self.assertEqual(len(installs), 1, calls)
                words = installs[0].split()
                self.assertIn("--no-remove", words)
                self.assertEqual([w for w in words if not w.startswith("-") and w not in ("install",)
                                  and "=" not in w], wanted)

    def test_an_install_that_would_remove_a_package_fails_and_removes_nothing(self):
        proc, calls = self.run_deps(self.all_but("fuse"), removes_for="fuse")
        self.assertNotEqual(proc.returncode, 0)
        self.assertNotIn("REMOVED fuse3", calls)
        self.assertIn("remove is disabled", proc.stderr)

    def test_a_busy_package_manager_is_waited_for(self):
        proc, calls = self.run_deps(self.all_but("zip"), locked_calls=3, removes_for="")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("waiting for another package manager", proc.stdout)
        self.assertEqual(sum(1 for c in calls if "update" in c.split()), 4, calls)
        self.assertEqual(sum(1 for c in calls if "install" in c.split()), 1, calls)
        self.assertTrue(all("DPkg::Lock::Timeout=60" in c for c in calls), calls)

    def test_a_lock_held_past_the_wait_fails_with_apts_message(self):
        proc, calls = self.run_deps(self.all_but("zip"), locked_calls=1000, removes_for="", lock_wait=0)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("Could not get lock", proc.stderr)
        self.assertTrue(calls and all("update" in c.split() for c in calls), calls)  # no install tried


if __name__ == "__main__":
    unittest.main()
