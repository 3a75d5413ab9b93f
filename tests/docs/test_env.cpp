// The process-wide set-up of the document tests: one message service, settings and language.
#include "docs/DocsFixture.h"

namespace {
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new docstest::DocsEnvironment());
}  // namespace
