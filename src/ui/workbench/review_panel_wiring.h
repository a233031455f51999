#pragma once

#include "ui/workbench/review_panel_controller.h"

class WorkbenchPage;

// The hooks that tie a review panel to `page`: operations through its _submit_operation, its
// interaction window, its visibility and its review status line. The template selector is the
// page's own and is added by the page (`selected_template_id`).
ReviewPanelController::Hooks review_panel_page_hooks(WorkbenchPage *page);
