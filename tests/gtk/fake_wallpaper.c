/* A wallpaper of one colour for tests: a desktop window over the whole screen, as a
 * desktop's file manager draws it. The window manager keeps it below every other window and
 * a compositor draws it under them. Prints "PAINTED" once it is shown and stays until it is
 * ended. Usage: fake_wallpaper RRGGBB */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fake_wallpaper RRGGBB\n");
    return 2;
  }
  char *end = NULL;
  unsigned long rgb = strtoul(argv[1], &end, 16);
  if (!end || *end || rgb > 0xffffff) {
    fprintf(stderr, "fake_wallpaper: not a colour: %s\n", argv[1]);
    return 2;
  }
  Display *dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "fake_wallpaper: no display\n");
    return 1;
  }
  int scr = DefaultScreen(dpy);
  Window root = RootWindow(dpy, scr);
  Visual *vis = DefaultVisual(dpy, scr);
  if (vis->class != TrueColor) {
    fprintf(stderr, "fake_wallpaper: the default visual is not true colour\n");
    return 1;
  }
  /* The colour as a true-colour pixel of the default visual. */
  unsigned long pixel = 0;
  const unsigned long masks[3] = {vis->red_mask, vis->green_mask, vis->blue_mask};
  const unsigned long parts[3] = {(rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff};
  for (int i = 0; i < 3; i++) {
    unsigned long m = masks[i];
    int shift = 0, bits = 0;
    while (m && !(m & 1)) { m >>= 1; shift++; }
    while (m & 1) { m >>= 1; bits++; }
    unsigned long v = bits >= 8 ? parts[i] << (bits - 8) : parts[i] >> (8 - bits);
    pixel |= v << shift;
  }
  const unsigned w = (unsigned)DisplayWidth(dpy, scr), h = (unsigned)DisplayHeight(dpy, scr);
  XSetWindowAttributes attrs;
  attrs.background_pixel = pixel;
  attrs.event_mask = StructureNotifyMask | ExposureMask;
  Window win = XCreateWindow(dpy, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixel | CWEventMask, &attrs);
  Atom type = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False);
  Atom desktop = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  XChangeProperty(dpy, win, type, XA_ATOM, 32, PropModeReplace, (unsigned char *)&desktop, 1);
  XStoreName(dpy, win, "wallpaper");
  XMapWindow(dpy, win);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == Expose && ev.xexpose.count == 0) break;
  }
  XSync(dpy, False);
  printf("PAINTED\n");
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
  }
}
