// The ID-card records shared by every reader driver and plugin.
#pragma once

#include "records/id2_info.h"
#include "records/id2txt.h"
#include "records/nation_code.h"
#include "records/security_module_response.h"
#include "records/text.h"
