/* The key-latency benchmark's peer: an ncurses program that draws the demo's key line
 * (row 3, `key "<name>"`) for every key and quits on "q". Bench only. */
#include <curses.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  initscr();
  raw();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  mvprintw(0, 0, "ncurses peer");
  mvprintw(2, 0, "key \"\"");
  refresh();
  for (;;) {
    int c = getch();
    if (c == ERR) continue;
    if (c == 'q') break;
    char name[32];
    if (c >= 0x20 && c < 0x7f) {
      name[0] = (char)c;
      name[1] = '\0';
    } else {
      snprintf(name, sizeof name, "%s", keyname(c) ? keyname(c) : "unknown");
    }
    mvprintw(2, 0, "key \"%s\"", name);
    clrtoeol();
    refresh();
  }
  endwin();
  return 0;
}
