/* The yardstick for the app's own cost: one GTK3 window holding one WebKitGTK web view with the
 * app's web view settings and window size, showing a static page or a page that writes a clock
 * text once a second. Prints "loaded <ms>" (from process start to the load event) on stdout.
 * Usage: bare-webview static|ticking */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kStatic[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Bare</title>"
    "<style>body{font:14px sans-serif;margin:16px}</style></head>"
    "<body><h1>Bare web view</h1><p>A static page.</p></body></html>";

static const char kTicking[] =
    "<!doctype html><html><head><meta charset=utf-8><title>Bare</title>"
    "<style>body{font:14px sans-serif;margin:16px}#clock{font-size:40px}</style></head>"
    "<body><h1>Bare web view</h1><div id=clock>00:00:00</div><script>"
    "const el=document.getElementById('clock');let s=0;const p=n=>String(n).padStart(2,'0');"
    "setInterval(()=>{s++;el.textContent=p(Math.floor(s/3600))+':'+p(Math.floor(s/60)%60)+':'+p(s%60);},1000);"
    "</script></body></html>";

static double started_ms;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  printf("loaded %.1f\n", now_ms() - started_ms);
  fflush(stdout);
}

int main(int argc, char** argv) {
  started_ms = now_ms();
  gtk_init(&argc, &argv);
  const int ticking = argc > 1 && strcmp(argv[1], "ticking") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 520);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-media-stream", TRUE, "media-playback-requires-user-gesture", FALSE,
      "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
      "enable-back-forward-navigation-gestures", FALSE, NULL);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  g_object_unref(settings);
  gtk_widget_set_size_request(view, 360, 520);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), ticking ? kTicking : kStatic, "https://bare.invalid/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
