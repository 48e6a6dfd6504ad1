#pragma once

#include <gtk/gtk.h>

#include "dialogs.hpp"

namespace velmora {

// GTK message dialogs, modal to the window `parent` returns while that window is shown.
std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent);

}  // namespace velmora
