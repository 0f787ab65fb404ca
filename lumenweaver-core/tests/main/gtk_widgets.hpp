#pragma once
// Reading the toolkit's widgets back, for the desktop tests under a private X server.
#include <gtk/gtk.h>

#include <functional>

namespace lwcore::test {

// The first widget at or below `root`, depth first, for which `match` holds; null when none does.
inline GtkWidget* find_widget(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
    if (match(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* c = children; c && !found; c = c->next) found = find_widget(GTK_WIDGET(c->data), match);
    g_list_free(children);
    return found;
}

}  // namespace lwcore::test
