// SPDX-License-Identifier: MIT
// A model of the write queue of src/record_write.cpp, checked by Relacy
// under the C++ memory model with random schedules.  Each function below
// follows the function of record_write.cpp named in its comment, step for
// step and with the same memory orders; a change to the queue there is
// made here too.  What the model leaves out: formatting, the wrap and the
// flush (a record is one entry in an array under the mutex), the time
// bound of the yielding phase (a random number of looks) and cancellation
// (no thread is cancelled here).
//
// The futex is modelled as the kernel keeps it: a table of waiters by
// address under one lock, a wait that sleeps only while the word holds
// the value, a wake that wakes one waiter on the address, and sleeps that
// end spuriously, as Relacy's condition variables may.  Nodes are heap
// blocks freed when their call returns, so a touch of a node after its
// caller has gone is reported as access to freed memory.
//
//   queue_model [--iterations N] [MISTAKE]
//
// N random schedules (default 200000) for each of three shapes: 2 threads
// of 3 calls, 3 of 2, and 4 of 1.
// With a MISTAKE the model carries that seeded fault (see kMistakes), and
// the checker must find it: the exit status is 0 only when it does.
// Without one the exit status is 0 only when no schedule fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

// Last: it redefines new and delete to track the model's heap.
#include <relacy/relacy.hpp>

namespace {

// The most threads a schedule runs; the futex table has room for them.
constexpr int kMaxThreads = 4;
// Small bounds, so that groups end early and the lead passes on often.
// In record_write.cpp: 64 records, 960 bytes.
constexpr int kGroupRecords = 3;
constexpr int kGroupBytes = 4;
constexpr unsigned kMaxLooks = 3;  // yield_for_turn's looks, at most
constexpr unsigned long kDefaultIterations = 200000;

enum class Mistake {
    none,
    weak_pass_on,     // pass_on's compare-and-swap may fail spuriously
    relaxed_push,     // push publishes the node without release
    relaxed_take,     // write_group reads the queue without acquire
    relaxed_refused,  // pass_on's failed compare-and-swap reads without acquire
    relaxed_look,     // yield_for_turn looks at its node without acquire
    relaxed_tell,     // tell publishes the result without release
    no_wake,          // tell never wakes a parked call
    link_after_done,  // pass_on reads a node's link after marking it done
    park_once,        // park_for_turn trusts the first wake-up
};

struct MistakeName {
    const char *name;
    Mistake mistake;
};

constexpr MistakeName kMistakes[] = {
    {"weak-pass-on", Mistake::weak_pass_on},
    {"relaxed-push", Mistake::relaxed_push},
    {"relaxed-take", Mistake::relaxed_take},
    {"relaxed-refused", Mistake::relaxed_refused},
    {"relaxed-look", Mistake::relaxed_look},
    {"relaxed-tell", Mistake::relaxed_tell},
    {"no-wake", Mistake::no_wake},
    {"link-after-done", Mistake::link_after_done},
    {"park-once", Mistake::park_once},
};

// Set once by main, before any schedule runs.
Mistake g_mistake = Mistake::none;

bool carries(Mistake mistake) { return g_mistake == mistake; }

enum NodeState : unsigned {
    kWaiting = 0,
    kParked = 1,
    kDone = 2,
    kLead = 3,
};

// struct wraplog::WriteNode.
struct Node {
    rl::var<int> id;      // stands for the text: which record it is
    rl::var<int> n;       // its length, 1 or 2 bytes here
    rl::var<int> result;  // set by the leader before it marks the node done
    rl::var<Node *> older;
    rl::var<Node *> newer;
    rl::atomic<unsigned> state;
};

// The kernel's side of FUTEX_WAIT and FUTEX_WAKE for the nodes' words.
class Futex {
public:
    Futex()
    {
        for (int t = 0; t < kMaxThreads; ++t) {
            waiting_on_[t]($) = nullptr;
        }
    }

    // Sleeps while *word holds value, or until a spurious wake-up.
    void wait(int self, rl::atomic<unsigned> *word, unsigned value)
    {
        lock_.lock($);
        if ((*word)($).load(rl::mo_seq_cst) == value) {
            waiting_on_[self]($) = word;
            sleep_[self].wait(lock_, $);
            waiting_on_[self]($) = nullptr;
        }
        lock_.unlock($);
    }

    // Wakes one waiter on the address; the word itself is not touched,
    // so the node may be gone.
    void wake(const rl::atomic<unsigned> *word)
    {
        lock_.lock($);
        for (int t = 0; t < kMaxThreads; ++t) {
            if (waiting_on_[t]($) == word) {
                waiting_on_[t]($) = nullptr;
                sleep_[t].notify_one($);
                break;
            }
        }
        lock_.unlock($);
    }

private:
    rl::mutex lock_;
    rl::condition_variable sleep_[kMaxThreads];
    rl::var<const rl::atomic<unsigned> *> waiting_on_[kMaxThreads];
};

// Threads threads, each writing Calls records one after the other.
template <int Threads, int Calls>
struct QueueModel : rl::test_suite<QueueModel<Threads, Calls>, Threads> {
    static constexpr int kRecords = Threads * Calls;

    rl::atomic<Node *> newest;  // struct wraplog::WriteQueue
    rl::atomic<unsigned> calls;  // its count of calls in flight (CountedCall)
    rl::mutex lock;             // the handle's mutex
    rl::var<int> written;        // records in the "file", under lock
    rl::var<int> file[kRecords];
    Futex futex;

    void before()
    {
        newest($).store(nullptr, rl::mo_relaxed);
        calls($).store(0, rl::mo_relaxed);
        written($) = 0;
    }

    // push().
    bool push(Node &node)
    {
        const rl::memory_order success =
            carries(Mistake::relaxed_push) ? rl::mo_relaxed : rl::mo_acq_rel;
        Node *seen = newest($).load(rl::mo_relaxed);
        do {
            node.older($) = seen;
        } while (!newest($).compare_exchange_weak(seen, &node, success, rl::mo_relaxed));
        return seen == nullptr;
    }

    // link_newer().
    static void link_newer(Node *from, const Node *oldest)
    {
        for (Node *node = from; node != oldest; node = node->older($)) {
            Node *older = node->older($);
            older->newer($) = node;
        }
    }

    // group_end() (kept_bytes is n itself: no record here is cut).
    static Node *group_end(Node *first, const Node *last_pushed)
    {
        Node *last = first;
        int bytes = first->n($);
        for (int count = 1; last != last_pushed && count < kGroupRecords; ++count) {
            Node *next = last->newer($);
            const int more = next->n($);
            if (more > kGroupBytes - bytes) {
                break;
            }
            bytes += more;
            last = next;
        }
        return last;
    }

    // write_group_locked() with write_run(): the group's records, copied
    // in order into the handle's buffer, land in the file with one write
    // and each takes its length as result (no write fails here, and no
    // limit cuts the group into runs).
    void write_group_locked(Node *first, const Node *last)
    {
        for (Node *node = first;; node = node->newer($)) {
            const int at = written($);
            RL_ASSERT(at < kRecords);
            file[at]($) = node->id($);
            written($) = at + 1;
            node->result($) = node->n($);
            if (node == last) {
                return;
            }
        }
    }

    // tell().
    void tell(Node *node, unsigned state)
    {
        RL_ASSERT(node != nullptr);
        const rl::memory_order order =
            carries(Mistake::relaxed_tell) ? rl::mo_relaxed : rl::mo_release;
        if (node->state($).exchange(state, order) == kParked && !carries(Mistake::no_wake)) {
            futex.wake(&node->state);
        }
    }

    // pass_on().
    void pass_on(Node *leader, Node *last)
    {
        Node *seen = last;
        const rl::memory_order refused =
            carries(Mistake::relaxed_refused) ? rl::mo_relaxed : rl::mo_acquire;
        const bool emptied =
            carries(Mistake::weak_pass_on)
                ? newest($).compare_exchange_weak(seen, nullptr, rl::mo_acq_rel, refused)
                : newest($).compare_exchange_strong(seen, nullptr, rl::mo_acq_rel, refused);
        if (!emptied) {
            link_newer(seen, last);
            tell(last->newer($), kLead);
        }
        Node *done = leader == last ? nullptr : static_cast<Node *>(leader->newer($));
        while (done != nullptr) {
            if (carries(Mistake::link_after_done)) {
                const bool at_end = done == last;
                tell(done, kDone);
                done = at_end ? nullptr : static_cast<Node *>(done->newer($));
                continue;
            }
            Node *next = done == last ? nullptr : static_cast<Node *>(done->newer($));
            tell(done, kDone);
            done = next;
        }
    }

    // write_group(): the mutex, then the group from the caller's node.
    Node *write_group(Node *own)
    {
        lock.lock($);
        const rl::memory_order order =
            carries(Mistake::relaxed_take) ? rl::mo_relaxed : rl::mo_acquire;
        Node *seen = newest($).load(order);
        link_newer(seen, own);
        Node *last = group_end(own, seen);
        write_group_locked(own, last);
        lock.unlock($);
        return last;
    }

    // lead().
    void lead(Node *own) { pass_on(own, write_group(own)); }

    // yield_for_turn(): a few looks instead of kYieldNanos.
    static unsigned yield_for_turn(const Node &node)
    {
        const unsigned looks = rl::rand(kMaxLooks) + 1;
        const rl::memory_order order =
            carries(Mistake::relaxed_look) ? rl::mo_relaxed : rl::mo_acquire;
        for (unsigned look = 0;; ++look) {
            const unsigned state = node.state($).load(order);
            if (state != kWaiting || look + 1 == looks) {
                return state;
            }
            rl::yield(1, $);
        }
    }

    // park_for_turn().
    unsigned park_for_turn(int self, Node &node)
    {
        unsigned state = kWaiting;
        if (!node.state($).compare_exchange_strong(state, kParked, rl::mo_acq_rel,
                                                rl::mo_acquire)) {
            return state;
        }
        do {
            futex.wait(self, &node.state, kParked);
            state = node.state($).load(rl::mo_acquire);
        } while (state == kParked && !carries(Mistake::park_once));
        return state;
    }

    // await_turn().
    unsigned await_turn(int self, Node &node)
    {
        const unsigned state = yield_for_turn(node);
        return state != kWaiting ? state : park_for_turn(self, node);
    }

    // rlog_file_write() from its count on: the node lives as long as the
    // call, as the caller's frame does.
    int write(int self, int id, int n)
    {
        calls($).fetch_add(1, rl::mo_relaxed);
        Node *node = new Node;
        node->id($) = id;
        node->n($) = n;
        node->result($) = 0;
        node->older($) = nullptr;
        node->newer($) = nullptr;
        node->state($).store(kWaiting, rl::mo_relaxed);
        if (push(*node) || await_turn(self, *node) == kLead) {
            lead(node);
        }
        const int result = node->result($);
        delete node;
        calls($).fetch_sub(1, rl::mo_release);
        return result;
    }

    void thread(unsigned self)
    {
        for (int call = 0; call < Calls; ++call) {
            const int id = static_cast<int>(self) * Calls + call;
            const int n = 1 + (id % 2);
            RL_ASSERT(write(static_cast<int>(self), id, n) == n);
        }
    }

    // Every record once, each thread's in the order it wrote them, and
    // the queue empty.
    void after()
    {
        RL_ASSERT(newest($).load(rl::mo_relaxed) == nullptr);
        RL_ASSERT(calls($).load(rl::mo_relaxed) == 0);
        RL_ASSERT(written($) == kRecords);
        int next_call[Threads] = {};
        for (int at = 0; at < kRecords; ++at) {
            const int id = file[at]($);
            const int thread = id / Calls;
            RL_ASSERT(id % Calls == next_call[thread]);
            ++next_call[thread];
        }
    }
};

bool parse(int argc, char **argv, unsigned long &iterations, const char *&mistake_name)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::strtoul(argv[++i], nullptr, 10);
            continue;
        }
        bool known = false;
        for (const MistakeName &m : kMistakes) {
            if (std::strcmp(argv[i], m.name) == 0) {
                g_mistake = m.mistake;
                mistake_name = m.name;
                known = true;
            }
        }
        if (!known) {
            return false;
        }
    }
    return iterations > 0;
}

template <typename Model>
bool check(rl::test_params params)
{
    return rl::simulate<Model>(params);
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned long iterations = kDefaultIterations;
    const char *mistake_name = nullptr;
    if (!parse(argc, argv, iterations, mistake_name)) {
        std::fprintf(stderr, "usage: queue_model [--iterations N] [MISTAKE]\nmistakes:");
        for (const MistakeName &m : kMistakes) {
            std::fprintf(stderr, " %s", m.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::ostream quiet(nullptr);  // no progress lines, only the outcome
    rl::test_params params;
    params.progress_stream = &quiet;
    params.iteration_count = iterations;
    params.search_type = rl::random_scheduler_type;
    // 2 threads of 3 calls, 3 of 2 and 4 of 1: long queues, groups cut
    // by both bounds, and the lead passed on over sleeping calls.
    const bool passed = check<QueueModel<2, 3>>(params) && check<QueueModel<3, 2>>(params) &&
                        check<QueueModel<4, 1>>(params);
    if (mistake_name == nullptr) {
        return passed ? 0 : 1;
    }
    if (passed) {
        std::printf("seeded mistake %s: not found in %lu schedules\n", mistake_name, iterations);
        return 1;
    }
    std::printf("seeded mistake %s: found\n", mistake_name);
    return 0;
}
