#pragma once
// The batching writer lives with the worker queue in one header.
#include "base/Common/AsynHander.h"
