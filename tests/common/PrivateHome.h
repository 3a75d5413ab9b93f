#pragma once
// Points the folders the code reads from the environment into a test's own folder.

#include "common/ScopedEnv.h"
#include "common/TempDir.h"

// HOME is the folder; XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR are its config, data and
// run folders (not created here).
inline void UsePrivateHome(ScopedEnv& env, const TempDir& home) {
    env.Set("HOME", home.path().string());
    env.Set("XDG_CONFIG_HOME", home.PathOf("config"));
    env.Set("XDG_DATA_HOME", home.PathOf("data"));
    env.Set("XDG_RUNTIME_DIR", home.PathOf("run"));
}
