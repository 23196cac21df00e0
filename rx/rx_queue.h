// rx_queue: singly linked queues of records whose first field is the link `next`.
#pragma once

template <class T>
struct rx_queue {
  T* head;
  T* tail;
};

// Clears the element's link and appends it.
template <class T>
void q_atail(rx_queue<T>* q, T* e) {
  e->next = nullptr;
  if (q->tail) q->tail->next = e; else q->head = e;
  q->tail = e;
}

// Puts the element first; on an empty queue it becomes head and tail with a cleared link.
template <class T>
void q_ahead(rx_queue<T>* q, T* e) {
  if (!q->head) {
    e->next = nullptr;
    q->head = q->tail = e;
    return;
  }
  e->next = q->head;
  q->head = e;
}

// Removes and returns the head with its link cleared; null when empty.
template <class T>
T* q_rhead(rx_queue<T>* q) {
  T* e = q->head;
  if (!e) return nullptr;
  q->head = e->next;
  if (!q->head) q->tail = nullptr;
  e->next = nullptr;
  return e;
}

// Removes the element wherever it stands; nothing happens if it is not in the queue.
template <class T>
void q_delete(rx_queue<T>* q, T* e) {
  if (q->head == e) {
    q_rhead(q);
    return;
  }
  for (T* p = q->head; p; p = p->next) {
    if (p->next != e) continue;
    p->next = e->next;
    if (q->tail == e) q->tail = p;
    e->next = nullptr;
    return;
  }
}
