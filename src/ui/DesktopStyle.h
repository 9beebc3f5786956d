#pragma once

// A style sheet of the client's own over the desktop's theme (below the
// user's gtk.css), that changes what GTK loads, not what it shows:
//
// - The arrows of the tray menu (a submenu's, and the scroll arrows of a
//   long region) are the client's own symbolic images, recoloured as the
//   theme's are. The theme names them from the icon theme, whose first
//   lookup reads the index of every icon theme folder and of GTK's built-in
//   icons: about 1.7 MiB of memory that a tray program keeps, for three
//   arrows.
// - Under GTK's own theme (Adwaita), the marks of check boxes and radio
//   buttons are that theme's PNG assets instead of its SVG ones, which make
//   GTK load the SVG loader with librsvg, libxml2 and ICU (about 8 MiB) for
//   a check mark.
//
// Needs the display; call once, after the toolkit started.
void InstallDesktopStyle();
