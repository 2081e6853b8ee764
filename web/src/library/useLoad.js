// Loads one list for a view: the answer, the failure's message, and a retry. Answers of a
// load that a newer one replaced are dropped.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorMessage } from '../shared/bridge.js';

export function useLoad(load, deps) {
  const [state, setState] = useState({ data: undefined, error: null });
  const [round, setRound] = useState(0);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    setState((s) => ({ data: s.data, error: null }));
    Promise.resolve()
      .then(load)
      .then(
        (data) => {
          if (seq.current === mine) setState({ data, error: null });
        },
        (e) => {
          if (seq.current === mine) setState({ data: undefined, error: errorMessage(e) });
        },
      );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, round]);
  const retry = useCallback(() => {
    setState({ data: undefined, error: null });
    setRound((r) => r + 1);
  }, []);
  return { ...state, retry };
}
