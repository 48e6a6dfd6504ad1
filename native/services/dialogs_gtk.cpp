#include "dialogs_gtk.hpp"

namespace velmora {
namespace {

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(std::function<GtkWindow*()> parent, std::string default_title)
      : parent_(std::move(parent)), default_title_(std::move(default_title)) {}

  void message(const std::string& title, const std::string& text, MessageKind kind,
               std::function<void()> done) override {
    GtkWidget* dialog = create(title, text, message_type(kind));
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    run(dialog, [done = std::move(done)](bool) {
      if (done) done();
    });
  }

  void confirm(const std::string& title, const std::string& text,
               std::function<void(bool)> done) override {
    GtkWidget* dialog = create(title, text, GTK_MESSAGE_QUESTION);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL, "_OK",
                           GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    run(dialog, std::move(done));
  }

 private:
  GtkWidget* create(const std::string& title, const std::string& text, GtkMessageType type) {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    // A box tied to a hidden window could open where nobody looks for it.
    if (parent && !gtk_widget_get_visible(GTK_WIDGET(parent))) parent = nullptr;
    // A title leads in bold with the message below it; without one the message leads.
    const bool titled = !title.empty();
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, GTK_BUTTONS_NONE, "%s", titled ? title.c_str() : text.c_str());
    if (titled && !text.empty())
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), titled ? title.c_str() : default_title_.c_str());
    if (!parent) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
  }

  // Answers exactly once: with the button pressed, or "no" when the box goes away unanswered.
  static void run(GtkWidget* dialog, std::function<void(bool)> done) {
    struct Ctx {
      std::function<void(bool)> done;
      bool answered = false;
      void answer(bool ok) {
        if (answered) return;
        answered = true;
        if (done) done(ok);
      }
    };
    auto* ctx = new Ctx{std::move(done)};
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       static_cast<Ctx*>(data)->answer(response == GTK_RESPONSE_OK);
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     ctx);
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Ctx*>(data)->answer(false); }), ctx,
        [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  }

  std::function<GtkWindow*()> parent_;
  std::string default_title_;
};

}  // namespace

std::unique_ptr<Dialogs> make_gtk_dialogs(std::function<GtkWindow*()> parent,
                                          std::string default_title) {
  return std::make_unique<GtkDialogs>(std::move(parent), std::move(default_title));
}

}  // namespace velmora
