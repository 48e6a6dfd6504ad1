// A native window with four solid quadrants of known colours, for capture tests to find in a
// picture of the screen. Run in a child process: it never returns until killed.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::testing {

constexpr int kQuadW = 96, kQuadH = 64;
constexpr std::array<std::array<std::uint8_t, 3>, 4> kQuadrants = {
    {{220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 210, 40}}};

inline int run_pattern_window() {
  gtk_init(nullptr, nullptr);
  g_set_prgname("velmora-pattern");  // for the session's window rules
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kQuadW * 2, kQuadH * 2);
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     for (int i = 0; i < 4; ++i) {
                       const auto& c = kQuadrants[static_cast<std::size_t>(i)];
                       cairo_set_source_rgb(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
                       cairo_rectangle(cr, (i % 2) * kQuadW, (i / 2) * kQuadH, kQuadW, kQuadH);
                       cairo_fill(cr);
                     }
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace velmora::testing
