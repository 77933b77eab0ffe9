#include "platform/gtk/window_look.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>
#include <string>

namespace qv::platform {
namespace {

// The colour a window's title bar was made in, kept on the window for its dialogs.
constexpr const char* BAR_COLOUR_KEY = "qv-title-bar-colour";

struct Colour {
  double r, g, b;
};

Colour of(const Rgba& c) { return {double(c.r), double(c.g), double(c.b)}; }

// Relative luminance and contrast as WCAG 2 defines them.
double luminance(const Colour& c) {
  auto linear = [](double v) {
    v /= 255;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b);
}

double contrast(const Colour& a, const Colour& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The contrast that text and glyphs need against what is behind them (WCAG 2, level AA).
constexpr double LEAST_CONTRAST = 4.5;

// The title's and the glyphs' colour on the bar: the desktop's soft light or dark text colour
// (the menu bar's), or white or black where the bar's middle tone leaves that below the contrast
// needed; whichever reads better.
Colour ink_on(const Colour& bar) {
  const Colour light{237, 237, 240}, dark{46, 52, 54}, white{255, 255, 255}, black{0, 0, 0};
  const Colour& soft = contrast(light, bar) >= contrast(dark, bar) ? light : dark;
  if (contrast(soft, bar) >= LEAST_CONTRAST) return soft;
  return contrast(white, bar) >= contrast(black, bar) ? white : black;
}

// a over b with a's share `part`.
Colour mix(const Colour& a, const Colour& b, double part) {
  return {a.r * part + b.r * (1 - part), a.g * part + b.g * (1 - part), a.b * part + b.b * (1 - part)};
}

// The share of the ink in a mix of ink and bar that still has the contrast needed, at least
// `wanted` (less is dimmer).
double dimmed_share(const Colour& ink, const Colour& bar, double wanted) {
  double share = wanted;
  // (A little above the bound: the colour is written in whole steps of 1/255.)
  while (share < 1 && contrast(mix(ink, bar, share), bar) < LEAST_CONTRAST + 0.1) share += 0.05;
  return std::min(share, 1.0);
}

// The plate behind a glyph under the pointer or pressed: the bar tinted with `share` of the ink,
// or, where that would leave the glyph below the contrast needed (a bar of a middle tone),
// tinted away from the ink instead.
Colour plate(const Colour& ink, const Colour& bar, double share) {
  const Colour towards = mix(ink, bar, share);
  if (contrast(ink, towards) >= LEAST_CONTRAST + 0.1) return towards;
  const Colour away = luminance(ink) > luminance(bar) ? Colour{0, 0, 0} : Colour{255, 255, 255};
  return mix(away, bar, share);
}

std::string css(const Colour& c) {
  char out[32];
  std::snprintf(out, sizeof out, "rgb(%d,%d,%d)", int(c.r + 0.5), int(c.g + 0.5), int(c.b + 0.5));
  return out;
}

std::string class_of(const Rgba& c) {
  char out[32];
  std::snprintf(out, sizeof out, "qv-title-bar-%02x%02x%02x", c.r, c.g, c.b);
  return out;
}

// The bar is opaque: a window's colour with some transparency would show the desktop through
// it without a compositor.
std::string css_of(const Rgba& c) {
  const Colour bar = of(c);
  const Colour ink = ink_on(bar);
  const std::string sel = "headerbar." + class_of(c);
  const std::string background = css(bar), text = css(ink);
  // In the background the title and glyphs are dimmed, as the desktop does, never below the
  // contrast needed; a button under the pointer or pressed gets a faint plate of the ink's
  // colour behind a glyph drawn at full strength.
  const std::string dimmed = css(mix(ink, bar, dimmed_share(ink, bar, 0.7)));
  const std::string hover = css(plate(ink, bar, 0.16));
  const std::string pressed = css(plate(ink, bar, 0.28));
  std::string out;
  out += sel + ", " + sel + ":backdrop { background: " + background + "; border: none; box-shadow: none; }\n";
  out += sel + " label.title { color: " + text + "; text-shadow: none; }\n";
  out += sel + ":backdrop label.title { color: " + dimmed + "; }\n";
  out += sel + " button.titlebutton, " + sel + " button.titlebutton image { color: " + text +
         "; text-shadow: none; -gtk-icon-shadow: none; }\n";
  out += sel + " button.titlebutton { background: none; border-color: transparent; box-shadow: none; }\n";
  out += sel + " button.titlebutton:hover { background: " + hover + "; }\n";
  out += sel + " button.titlebutton:active, " + sel + " button.titlebutton:checked { background: " + pressed +
         "; }\n";
  out += sel + ":backdrop button.titlebutton, " + sel + ":backdrop button.titlebutton image { color: " + dimmed +
         "; }\n";
  out += sel + ":backdrop button.titlebutton:hover, " + sel + ":backdrop button.titlebutton:hover image { color: " +
         text + "; }\n";
  return out;
}

// One style sheet per colour, for the whole screen (the window buttons are the header bar's own
// children, out of reach of a style given to the bar alone).
void install_css_for(const Rgba& c) {
  static std::set<std::string> installed;
  if (!installed.insert(class_of(c)).second) return;
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css_of(c).c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

GtkWidget* make_title_bar(GtkWindow* window, const std::optional<Rgba>& background) {
  GtkWidget* bar = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  // The title is a label of ours that follows every change of the window's title.
  const char* now = gtk_window_get_title(window);
  GtkWidget* title = gtk_label_new(now ? now : "");
  gtk_style_context_add_class(gtk_widget_get_style_context(title), GTK_STYLE_CLASS_TITLE);
  gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
  gtk_label_set_single_line_mode(GTK_LABEL(title), TRUE);
  g_signal_connect_object(window, "notify::title", G_CALLBACK(+[](GtkWindow* w, GParamSpec*, GtkLabel* label) {
                            const char* text = gtk_window_get_title(w);
                            gtk_label_set_text(label, text ? text : "");
                          }),
                          title, GConnectFlags(0));
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), title);
  if (background) {
    install_css_for(*background);
    gtk_style_context_add_class(gtk_widget_get_style_context(bar), class_of(*background).c_str());
    g_object_set_data_full(G_OBJECT(window), BAR_COLOUR_KEY, new Rgba(*background),
                           [](gpointer p) { delete static_cast<Rgba*>(p); });
  }
  gtk_widget_show_all(bar);
  return bar;
}

}  // namespace

void give_title_bar(GtkWindow* window, const std::optional<Rgba>& background) {
  // A header bar given to a window sets the window's title from its own (none): the window's
  // title is kept and given back.
  const char* now = gtk_window_get_title(window);
  const std::string title = now ? now : "";
  gtk_window_set_titlebar(window, make_title_bar(window, background));
  gtk_window_set_title(window, title.c_str());
}

void dress_dialog_like(GtkWindow* dialog, GtkWindow* parent) {
  if (!parent) return;
  auto* colour = static_cast<const Rgba*>(g_object_get_data(G_OBJECT(parent), BAR_COLOUR_KEY));
  if (!colour) return;
  give_title_bar(dialog, *colour);
}

}  // namespace qv::platform
