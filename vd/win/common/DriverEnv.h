// What a command-line driver tells its user when the module it drives would find no service: the
// modules reach the service as they would inside a file manager of the service's own session, through
// the configuration under XDG_CONFIG_HOME (ShareMountName), the pipes under XDG_RUNTIME_DIR and the
// drive under VELTO_DRIVE_ROOT. A driver started with other values asks nobody, so it says which of
// these is missing, and with which values the running services of this user were started.
#pragma once

#include <string>
#include <vector>

// Lines for the standard error, one per thing missing: no service answers on the RPC pipe of this
// environment (`serviceAnswers` is what asking it found; with the values of each running veltoservice
// of this user), no configuration, no drive mounted, or a path given that is not on the drive (each
// one; with `anyPath`, only when none of them is, as for the two ends of a copy). Empty when nothing
// is missing.
std::vector<std::string> MissingForDriver(const std::vector<std::string>& paths, bool anyPath, bool serviceAnswers);

// Before a driver asks the module: the service of this environment is asked once about the first
// path; when it does not answer, the one running veltoservice of this user whose drive holds the paths
// (with `anyPath`, one of them; each service's folders are taken from its environment as values) is
// used, its three values set for the module, and asked once. Then what is missing is written to the
// standard error, each line after "<program>: ". False, after saying so, when still no service
// answers: the driver ends with a failure instead of answering for the service.
bool ReachServiceForDriver(const char* program, const std::vector<std::string>& paths, bool anyPath = false);

// Paths as a command line gives them, made absolute from the current folder and lexically tidied
// ("." and ".." elements, doubled and trailing slashes), as a file manager would hand them over. An
// empty path stays empty; an absolute one never needs the current folder. False, after writing
// "<program>: " and why to the standard error, when a relative path is given and the current folder
// can't be read (it was removed, or the drive it was on ended).
bool FromCurrentFolder(const char* program, const std::vector<std::string>& paths, std::vector<std::string>* out);
