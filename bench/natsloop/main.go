// The reference loop for the worker's bus loop: the same order on the same
// kind of consumer, written on the Go client. It binds to an existing durable
// pull consumer, and for each of -n messages fetches one, publishes a reply
// to JetStream and waits for its acknowledgement, then acknowledges the
// message before fetching the next. It prints the median time between the
// starts of two fetches, in microseconds, as its only output.
package main

import (
	"flag"
	"fmt"
	"os"
	"sort"
	"time"

	"github.com/nats-io/nats.go"
)

func main() {
	url := flag.String("url", "", "NATS server URL")
	stream := flag.String("stream", "", "stream of the consumer")
	consumer := flag.String("consumer", "", "durable pull consumer to bind to")
	filter := flag.String("filter", "", "the consumer's filter subject")
	reply := flag.String("reply", "", "subject the replies are published to")
	n := flag.Int("n", 200, "messages to handle")
	flag.Parse()
	if err := run(*url, *stream, *consumer, *filter, *reply, *n); err != nil {
		fmt.Fprintln(os.Stderr, "natsloop:", err)
		os.Exit(1)
	}
}

func run(url, stream, consumer, filter, reply string, n int) error {
	nc, err := nats.Connect(url)
	if err != nil {
		return err
	}
	defer nc.Close()
	js, err := nc.JetStream()
	if err != nil {
		return err
	}
	sub, err := js.PullSubscribe(filter, consumer, nats.Bind(stream, consumer))
	if err != nil {
		return err
	}
	envelope := []byte(`{"version":1,"result":{"status":"passed"}}`)
	starts := make([]time.Time, 0, n)
	for len(starts) < n {
		starts = append(starts, time.Now())
		msgs, err := sub.Fetch(1, nats.MaxWait(time.Second))
		if err != nil {
			return fmt.Errorf("fetch %d: %w", len(starts), err)
		}
		for _, m := range msgs {
			if _, err := js.Publish(reply, envelope); err != nil {
				return err
			}
			if err := m.Ack(); err != nil {
				return err
			}
		}
	}
	gaps := make([]float64, 0, n)
	for i := 1; i < len(starts); i++ {
		gaps = append(gaps, float64(starts[i].Sub(starts[i-1]).Nanoseconds())/1e3)
	}
	sort.Float64s(gaps)
	fmt.Printf("%.1f\n", gaps[len(gaps)/2])
	return nil
}
