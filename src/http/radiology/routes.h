// The radiology room's routes in their groups: studies, reports and images
// (study_handlers.h), report templates (template_handlers.h), and Form F
// with its register and the centre's registration (form_f_handlers.h).
#pragma once

#include "http/deps.h"
#include "http/routes.h"

namespace corv::http {

void RegisterRadiologyRoutes(const Groups& g, const DepsPtr& d);

}  // namespace corv::http
