// The one thing of a window manager a walk checks: full screen. The virtual display has no
// window manager, so a window's full-screen request (an EWMH _NET_WM_STATE client message)
// goes unanswered. This stand-in announces the state hint on the root window and answers
// those requests for the windows of one process (by _NET_WM_PID): it sets the state
// property, covers the screen, and puts the window back where it was when full screen ends.
// It manages nothing else, so other windows on the display behave as before.
//   cc -o fullscreen-wm fullscreen-wm.c -lX11 && ./fullscreen-wm PID
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <stdlib.h>

static long window_pid(Display* dpy, Window w, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long n, rest;
  unsigned char* data = NULL;
  long pid = -1;
  if (XGetWindowProperty(dpy, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &rest, &data) == Success &&
      data && n == 1 && format == 32)
    pid = (long)*(unsigned long*)data;
  if (data) XFree(data);
  return pid;
}

static int ignore_errors(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  (void)e;
  return 0;  // a window that went away meanwhile
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fullscreen-wm PID\n");
    return 2;
  }
  long pid = strtol(argv[1], NULL, 10);
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) return 1;
  XSetErrorHandler(ignore_errors);
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  Atom supported = XInternAtom(dpy, "_NET_SUPPORTED", False);
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
  Atom full = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
  Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);

  Window me = XCreateSimpleWindow(dpy, root, -10, -10, 1, 1, 0, 0, 0);
  XChangeProperty(dpy, me, check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&me, 1);
  XChangeProperty(dpy, root, check, XA_WINDOW, 32, PropModeReplace, (unsigned char*)&me, 1);
  Atom hints[] = {state, full};
  XChangeProperty(dpy, root, supported, XA_ATOM, 32, PropModeReplace, (unsigned char*)hints, 2);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);

  Window saved_window = None;
  int sx = 0, sy = 0;
  unsigned sw = 0, sh = 0;
  for (;;) {
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type != ClientMessage || e.xclient.message_type != state || e.xclient.format != 32) continue;
    Window w = e.xclient.window;
    if ((Atom)e.xclient.data.l[1] != full && (Atom)e.xclient.data.l[2] != full) continue;
    if (window_pid(dpy, w, pid_atom) != pid) continue;
    long action = e.xclient.data.l[0];  // 0 remove, 1 add, 2 toggle
    int on = action == 1 || (action == 2 && saved_window != w);
    if (on && saved_window == None) {
      Window child;
      unsigned border, depth;
      Window r;
      int x, y;
      XGetGeometry(dpy, w, &r, &x, &y, &sw, &sh, &border, &depth);
      XTranslateCoordinates(dpy, w, root, 0, 0, &sx, &sy, &child);
      saved_window = w;
      XChangeProperty(dpy, w, state, XA_ATOM, 32, PropModeReplace, (unsigned char*)&full, 1);
      XMoveResizeWindow(dpy, w, 0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
    } else if (!on && saved_window == w) {
      saved_window = None;
      XChangeProperty(dpy, w, state, XA_ATOM, 32, PropModeReplace, NULL, 0);
      XMoveResizeWindow(dpy, w, sx, sy, sw, sh);
    }
    XFlush(dpy);
  }
}
