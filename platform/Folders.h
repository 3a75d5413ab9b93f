// Where the program and the user's files live.
//
// Contract: every function returns an absolute UTF-8 path without trailing "/" (except
// ProgramFolder, which keeps it), or an empty text when it can't be determined. Nothing
// here creates a folder except RuntimeDir. The XDG variables count only when they hold an
// absolute path.
#pragma once

#include <map>
#include <string>

namespace platform {

// Full path of the running program (readlink /proc/self/exe).
std::string ProgramPath();
// Folder of the running program, with a trailing "/".
std::string ProgramFolder();
// $HOME, else the password database's home of the effective user.
std::string HomeDir();
// $XDG_CONFIG_HOME, else ~/.config. The user's application-data folder.
std::string ConfigHome();
// The person's own desktop settings: $VELTO_DESKTOP_CONFIG_HOME, which names them where the
// service's XDG_CONFIG_HOME points elsewhere (as `make run`'s does), else ConfigHome().
std::string DesktopConfigHome();
// $XDG_DATA_HOME, else ~/.local/share. Where the default data folder goes.
std::string DataHome();
// The machine's application-data folder: $VELTO_COMMON_APPDATA_DIR, else /var/lib.
std::string CommonAppDataDir();
// XDG_DESKTOP_DIR of <config home>/user-dirs.dirs, else ~/Desktop. The folder may not
// exist (a headless machine); empty only when there is no home folder.
std::string DesktopDir();
// The desktop UI program, which this project does not build: "velto" in the folder above the
// service's folder (the last element of serviceFolder removed; "/velto" for an empty one).
std::string UiProgramPath(const std::string& serviceFolder);
// $TMPDIR, else /tmp.
std::string TempDir();
// $XDG_RUNTIME_DIR/velto, else /tmp/velto-<uid>: created with mode 0700 when missing.
// Empty (and errno set) when it can't be created or belongs to another user.
std::string RuntimeDir();
// ConfigHome and the path of RuntimeDir (nothing created or checked) of a process with this
// environment: its variables as given, the home of this user when it names none.
std::string ConfigHomeOf(const std::map<std::string, std::string>& env);
std::string RuntimeDirOf(const std::map<std::string, std::string>& env);

}  // namespace platform
