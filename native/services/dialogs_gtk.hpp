#pragma once

#include <gtk/gtk.h>

#include <string>

#include "dialogs.hpp"

namespace velmora {

// GTK message dialogs, modal to the window `parent` returns while that window is shown.
// A box without a title of its own carries `default_title` in its title bar.
std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent,
                                          std::string default_title);

}  // namespace velmora
